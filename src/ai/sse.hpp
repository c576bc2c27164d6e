#pragma once
// Incremental parser of server-sent event streams.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::ai::sse {

struct SseEvent {
    std::optional<std::string> event;
    std::string data;

    bool operator==(const SseEvent&) const = default;
};

class SseParser {
public:
    // The events these bytes completed, in order.
    std::vector<SseEvent> push(std::string_view bytes);
    // The same, appending to `out` (no allocation of a new list per chunk).
    void push_into(std::string_view bytes, std::vector<SseEvent>& out);

    // Bytes held for a line that has not ended yet.
    std::size_t pending() const { return buffer_.size(); }

private:
    void line(std::string_view raw, std::vector<SseEvent>& out);

    std::string buffer_;
    std::vector<std::string> data_;
    std::optional<std::string> event_;
};


}  // namespace clipwren::ai::sse
