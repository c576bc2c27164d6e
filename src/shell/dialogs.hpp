#pragma once
// The native file dialogs of the program's window, the ones the shell installs
// for the commands. The dialog itself runs on the main thread.
#include <memory>

#include "commands/dialogs.hpp"

typedef struct _GtkWindow GtkWindow;

namespace clipwren::shell::dialogs {

std::shared_ptr<commands::dialogs::Dialogs> native();
// The window the native dialogs belong to (main thread; null for none).
void set_parent(GtkWindow* window);

}  // namespace clipwren::shell::dialogs
