#include "util/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "util/unicode.hpp"

namespace clipwren::log {
namespace {

constexpr std::string_view kCrate = "clipwren_lib";

std::once_flag g_once;
std::shared_ptr<spdlog::logger> g_logger;

bool no_color() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

std::string escaped(std::string_view message) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        const auto b = static_cast<unsigned char>(message[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += message[i++];
            continue;
        }
        const std::size_t at = i;
        const char32_t c = unicode::next(message, i);
        const bool invalid = c == U'\uFFFD' && message.substr(at, i - at) != "\xEF\xBF\xBD";
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (invalid || c < 0x20 || c == 0x7F) {
            // Each byte that is no character, or a C0 control, as \xHH.
            for (std::size_t k = at; k < i; ++k) {
                const auto x = static_cast<unsigned char>(message[k]);
                out += "\\x";
                out += hex[x >> 4];
                out += hex[x & 0x0F];
            }
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
                   (c >= 0x2066 && c <= 0x2069)) {
            // C1 controls, line and paragraph separators and bidi controls.
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0x0F];
        } else {
            out.append(message.substr(at, i - at));
        }
    }
    return out;
}

void init() {
    std::call_once(g_once, [] {
        spdlog::sink_ptr sink;
        if (no_color()) {
            sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        } else {
            auto s = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
            s->set_color_mode(spdlog::color_mode::always);
            sink = s;
        }
        g_logger = std::make_shared<spdlog::logger>(std::string(kCrate), sink);
        // Time, level, target, message. The target is put in the message by write().
        g_logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
        g_logger->set_level(spdlog::level::info);
        g_logger->flush_on(spdlog::level::info);
    });
}

bool enabled(std::string_view target, Level level) {
    // The filter is fixed: the program's own targets at info and above.
    (void)target;
    return level >= Level::info;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(target, level)) return;
    init();
    std::string full(kCrate);
    if (!target.empty()) {
        full += "::";
        full += target;
    }
    // A record is one line whatever its text holds: nothing in it can start
    // a line of its own or act on the terminal that shows it.
    g_logger->log(to_spd(level), "{}: {}", full, escaped(message));
}

}  // namespace clipwren::log
