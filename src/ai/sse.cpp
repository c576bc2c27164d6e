/*
 * Splits a byte stream into server-sent events and mends characters cut between two events. The
 * parser takes chunks of any size, holds back an unfinished line and gathers fields until a blank
 * line completes the event. Marking an event's data comes before its JSON is parsed; the text
 * pieces from that JSON then go through one joiner in stream order, since it carries half
 * characters from piece to piece. After the last piece the joiner must be finished, or what it
 * holds is lost.
 */
#include "ai/sse.hpp"

#include "util/text.hpp"
#include "util/unicode.hpp"

#include <cstring>

namespace clipwren::ai::sse {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The marks: a stray byte b is U+10FE00 + b, a lone UTF-16 unit u is
// U+10F000 + (u - U+D800).
constexpr char32_t kByteMark = 0x10FE00;
constexpr char32_t kUnitMark = 0x10F000;

// Starts at 0x80 because ASCII bytes are copied and never marked: byte marks run from U+10FE80 to
// U+10FEFF.
bool is_byte_mark(char32_t c) { return c >= kByteMark + 0x80 && c <= kByteMark + 0xFF; }
bool is_unit_mark(char32_t c) { return c >= kUnitMark && c < kUnitMark + 0x800; }

// The code point at `i`, advancing past it; none for an ill-formed or cut
// sequence, which is passed over as far as it is a valid beginning.
std::optional<char32_t> next_whole(std::string_view s, std::size_t& i) {
    const std::size_t at = i;
    const char32_t c = unicode::next(s, i);
    // U+FFFD comes back for a bad sequence as well as for a real replacement character; only the
    // real one is spelled EF BF BD in the input.
    if (c == U'\uFFFD' && s.substr(at, i - at) != "\xEF\xBF\xBD") return std::nullopt;
    return c;
}

// Gives -1 when fewer than four characters are left or one of them is not a hex digit.
int hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        const int d = text::hex_value(s[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

void mark_bytes(std::string& out, std::string_view bytes) {
    // Where char is signed, byte 0xE2 would be negative without the cast and land below the mark
    // range.
    for (char b : bytes) unicode::append(out, kByteMark + static_cast<unsigned char>(b));
}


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
        // The '\r' may have come with an earlier chunk, so it is looked for in the joined line.
        if (first.size() > 0 && first.back() == '\r') first.remove_suffix(1);
        line(first, out);
        // Cleared only after the call, because `first` points into the buffer.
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
            // A moved-from optional still counts as set, so without the reset the next blank line
            // would send another event.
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
    // Bytes stay as they came: a character may go on in the next event.
    std::string text(raw);
    std::string_view l = text;
    if (l[0] == ':' || l.size() < 5) return;
    if (starts_with(l, "data:")) {
        text.erase(0, l.size() > 5 && l[5] == ' ' ? 6 : 5);
        data_.push_back(std::move(text));
    } else if (starts_with(l, "event:")) {
        event_ = std::string(text::trim_ascii(l.substr(6)));
    }
}

std::string mark_split_text(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    std::size_t i = 0;
    while (i < data.size()) {
        const char c = data[i];
        if (c == '\\' && i + 1 < data.size()) {
            const int u = data[i + 1] == 'u' ? hex4(data, i + 2) : -1;
            if (u < 0xD800 || u > 0xDFFF) {
                // Any other escape, \\ and \" included, goes as it is.
                const std::size_t n = u >= 0 ? 6 : 2;
                out.append(data.substr(i, n));
                i += n;
                continue;
            }
            const int low = u <= 0xDBFF && i + 7 < data.size() && data[i + 6] == '\\' && data[i + 7] == 'u'
                                ? hex4(data, i + 8)
                                : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(data.substr(i, 12));
                i += 12;
                continue;
            }
            unicode::append(out, kUnitMark + static_cast<char32_t>(u - 0xD800));
            i += 6;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
            ++i;
            continue;
        }
        const std::size_t at = i;
        const auto cp = next_whole(data, i);
        if (cp && !is_byte_mark(*cp) && !is_unit_mark(*cp)) {
            out.append(data.substr(at, i - at));
        } else {
            // A euro sign (E2 82 AC) cut after two bytes leaves the marks U+10FEE2 and U+10FE82
            // here, and U+10FEAC in the next event.
            mark_bytes(out, data.substr(at, i - at));
        }
    }
    return out;
}

void TextJoiner::flush_surrogate(std::string& out) {
    if (high_ != 0) unicode::append(out, U'\uFFFD');
    high_ = 0;
}

// Decodes the collected bytes. With `last` false an incomplete tail stays in `bytes_`; with `last`
// true it becomes U+FFFD.
void TextJoiner::flush_bytes(std::string& out, bool last) {
    std::size_t i = 0;
    while (i < bytes_.size()) {
        const std::size_t at = i;
        const auto cp = next_whole(bytes_, i);
        if (cp) {
            unicode::append(out, *cp);
        } else if (i == bytes_.size() && !last) {
            // The beginning of a character whose rest may come with the next piece.
            bytes_.erase(0, at);
            return;
        } else {
            unicode::append(out, U'\uFFFD');
        }
    }
    bytes_.clear();
}

// Each branch flushes the other kind of held part first, so `bytes_` and `high_` are never both
// filled and the output keeps the input's order.
std::string TextJoiner::push(std::string_view piece) {
    std::string out;
    std::size_t i = 0;
    while (i < piece.size()) {
        const char32_t c = unicode::next(piece, i);
        if (is_byte_mark(c)) {
            flush_surrogate(out);
            bytes_ += static_cast<char>(c - kByteMark);
            continue;
        }
        // Anything but a byte mark ends a run of bytes, so an incomplete character there can no
        // longer be completed.
        flush_bytes(out, true);
        if (is_unit_mark(c)) {
            const char32_t unit = c - kUnitMark + 0xD800;
            if (unit <= 0xDBFF) {
                flush_surrogate(out);
                high_ = unit;
            } else if (high_ != 0) {
                // For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                unicode::append(out, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
                high_ = 0;
            } else {
                unicode::append(out, U'\uFFFD');
            }
            continue;
        }
        flush_surrogate(out);
        unicode::append(out, c);
    }
    flush_bytes(out, false);
    return out;
}

std::string TextJoiner::finish() {
    std::string out;
    flush_bytes(out, true);
    flush_surrogate(out);
    return out;
}

}  // namespace clipwren::ai::sse
