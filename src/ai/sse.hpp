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

// A streamed reply may split one character across two events: its UTF-8
// bytes, or the two halves of a JSON surrogate pair. Each event must still
// parse, so `mark_split_text` writes each stray byte and each lone surrogate
// of an event's data as a private-use character of its own (and any real
// character of those ranges as the marks of its bytes); `TextJoiner` turns
// the marks of consecutive text pieces back into whole characters, and what
// never completes into U+FFFD.
std::string mark_split_text(std::string_view data);

class TextJoiner {
public:
    // The text of this piece that is complete, the held part of the last one first.
    std::string push(std::string_view piece);
    // What is still held, as U+FFFD; the joiner is empty afterwards.
    std::string finish();

private:
    void flush_bytes(std::string& out, bool last);
    void flush_surrogate(std::string& out);

    std::string bytes_;
    char32_t high_ = 0;
};

}  // namespace clipwren::ai::sse
