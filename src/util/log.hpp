#pragma once
// One logging facility for the whole program. Records carry a target (the
// module path below "clipwren_lib"), a level and a message; only the
// program's own records at info level and above are written.
#include <fmt/core.h>

#include <string>
#include <string_view>

namespace clipwren::log {

enum class Level { debug, info, warn, error };

// Installs the stdout sink with the fixed filter "clipwren_lib=info". Colour
// codes unless NO_COLOR is set to a non-empty value. Safe to call twice.
void init();

// True when a record of this target and level passes the filter.
bool enabled(std::string_view target, Level level);

// The message as one line: line breaks as \n, \r and \t; C0 controls, DEL
// and bytes that are no UTF-8 as \xHH; C1 controls, line and paragraph
// separators and bidi controls as \uHHHH. write() logs every message so.
std::string escaped(std::string_view message);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(target, Level::debug)) write(Level::debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace clipwren::log
