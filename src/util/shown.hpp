#pragma once
// Text from outside (a provider's or a site's reply, a model name, a file
// name, a video's title) as it may be shown to a person or published: cut to
// a readable length on a character boundary, and without the characters that
// would reorder or hide what is around it or act on a terminal. Stored
// originals a program needs (a file's real path, a site's link) never pass
// through here; what is shown of them does.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::shown {

// A message (an error, a note, a reply) and a title, in characters, "…" included.
inline constexpr std::size_t kMessageChars = 300;
inline constexpr std::size_t kTitleChars = 200;

enum class Breaks {
    // One line: every line break and tab becomes one space.
    space,
    // A paragraph: line breaks (CR LF, CR, NEL, LS, PS) become "\n"; tabs become a space.
    keep,
};

// The one door: invalid UTF-8 as U+FFFD; the bidi embedding, override and
// isolate characters (U+202A to U+202E, U+2066 to U+2069) and the C0 and C1
// controls and DEL removed, line breaks as `breaks` says; blanks at both ends
// trimmed; longer than `max_chars` characters, cut at the last character
// (grapheme) boundary that leaves room for "…" and ended with it.
std::string text(std::string_view outside, std::size_t max_chars, Breaks breaks = Breaks::space);

// One line of at most kMessageChars characters.
inline std::string message(std::string_view outside) { return text(outside, kMessageChars); }
// One line of at most kTitleChars characters.
inline std::string title(std::string_view outside) { return text(outside, kTitleChars); }

// A message from a provider or a site: the `known` secrets in use and
// anything key-like removed (secrets::scrub), then message().
std::string scrubbed(std::string_view outside, const std::vector<std::string>& known = {});

// A file's name or path as a person reads it: its bytes that are not UTF-8 as U+FFFD, then the door.
std::string path(const std::filesystem::path& p, std::size_t max_chars = kMessageChars);

// Outside text for a log record: cut like a message, nothing else changed
// (the log escapes line breaks and controls in every record it writes).
std::string for_log(std::string_view outside);

}  // namespace clipwren::shown
