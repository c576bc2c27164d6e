#pragma once
// The desktop clipboard: the video link a person just copied, and copying a
// text for them. The clipboard lives on the main loop; these calls block the
// calling (command) thread until it answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::discover {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The text of the standard clipboard; nothing when it holds no text.
    virtual Result<std::optional<std::string>, std::string> read_text() = 0;
    // Puts the text on the standard clipboard so other programs can paste it.
    virtual Result<void, std::string> write_text(const std::string& text) = 0;
};

// The window's clipboard, or the installed stand-in.
std::shared_ptr<Clipboard> clipboard();
void install_clipboard(std::shared_ptr<Clipboard> c);

inline constexpr std::size_t kClipboardReadLimit = 2000;
inline constexpr std::size_t kCopyLimit = 50'000'000;

// Texts above the copy limit are refused before the clipboard is touched.
inline bool copy_too_large(std::string_view text) { return text.size() > kCopyLimit; }

// The video link on the clipboard, if there is one.
std::optional<std::string> clipboard_video_link();

// Copies the text to the clipboard; "could not copy: {}" on failure.
Result<void, std::string> set_clipboard_text(const std::string& text);

}  // namespace clipwren::discover
