#pragma once
// The native file dialogs of the program's window, the ones the shell installs
// for the commands. The dialog itself runs on the main thread.
#include <memory>
#include <string>

#include "commands/dialogs.hpp"

typedef struct _GtkWindow GtkWindow;

namespace clipwren::shell::dialogs {

std::shared_ptr<commands::dialogs::Dialogs> native();
// The window the native dialogs belong to (main thread; null for none).
void set_parent(GtkWindow* window);

// The title of the window a start that cannot go on opens.
inline constexpr const char* kStartFailedTitle = "Clipwren could not start";
// A start that cannot go on: a small window of its own, before any page,
// that says why; it returns once the user has closed it. GTK must be set up.
void show_start_failure(const std::string& message);

}  // namespace clipwren::shell::dialogs
