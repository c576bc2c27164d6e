#include "util/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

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
    g_logger->log(to_spd(level), "{}: {}", full, message);
}

}  // namespace clipwren::log
