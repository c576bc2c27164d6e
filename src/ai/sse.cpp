#include "ai/sse.hpp"

#include "util/text.hpp"

#include <cstring>

namespace clipwren::ai::sse {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }


}  // namespace


std::vector<SseEvent> SseParser::push(std::string_view bytes) {
    std::vector<SseEvent> out;
    push_into(bytes, out);
    return out;
}

void SseParser::push_into(std::string_view bytes, std::vector<SseEvent>& out) {
    if (bytes.empty()) return;
    if (!buffer_.empty()) {
        // Only the new bytes can end the held line.
        const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
        if (nl == nullptr) {
            buffer_.append(bytes.data(), bytes.size());
            return;
        }
        std::size_t used = static_cast<const char*>(nl) - bytes.data() + 1;
        buffer_.append(bytes.data(), used - 1);
        std::string_view first = buffer_;
        if (first.size() > 0 && first.back() == '\r') first.remove_suffix(1);
        line(first, out);
        buffer_.clear();
        bytes.remove_prefix(used);
    }
    std::size_t pos = 0;
    for (;;) {
        const void* nl = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
        if (nl == nullptr) break;
        std::size_t end = static_cast<const char*>(nl) - bytes.data();
        std::size_t stop = end;
        if (stop > pos && bytes[stop - 1] == '\r') --stop;
        line(bytes.substr(pos, stop - pos), out);
        pos = end + 1;
    }
    buffer_.assign(bytes.data() + pos, bytes.size() - pos);
}

void SseParser::line(std::string_view raw, std::vector<SseEvent>& out) {
    if (raw.empty()) {
        if (!data_.empty() || event_) {
            SseEvent ev;
            ev.event = std::move(event_);
            event_.reset();
            if (data_.size() == 1) {
                ev.data = std::move(data_[0]);
            } else {
                for (std::size_t i = 0; i < data_.size(); ++i) {
                    if (i > 0) ev.data += '\n';
                    ev.data += data_[i];
                }
            }
            data_.clear();
            out.push_back(std::move(ev));
        }
        return;
    }
    std::string text = text::lossy_utf8(raw);
    std::string_view l = text;
    if (l[0] == ':' || l.size() < 5) return;
    if (starts_with(l, "data:")) {
        text.erase(0, l.size() > 5 && l[5] == ' ' ? 6 : 5);
        data_.push_back(std::move(text));
    } else if (starts_with(l, "event:")) {
        event_ = std::string(text::trim_ascii(l.substr(6)));
    }
}

}  // namespace clipwren::ai::sse
