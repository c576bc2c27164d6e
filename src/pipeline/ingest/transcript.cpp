/*
 * Turns WebVTT or SubRip text into time-coded segments in two layers. A line reader feeds the cue
 * scanner, which parses the times on both sides of an arrow and gathers cleaned lines up to the
 * next blank one. Two builders then walk those cues in file order and differ in how they treat
 * repetition: one merges a cue whose whole text equals the last segment's, the other drops single
 * lines seen shortly before. No error is reported: a cue with an unreadable time or no text is
 * skipped.
 */
#include "pipeline/ingest/transcript.hpp"

#include "util/text.hpp"
#include "util/unicode.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace clipwren::pipeline::ingest::transcript {

using writing::transcript::Segment;

// --- timestamps ---------------------------------------------------------------

namespace {

std::optional<int64_t> parse_int(std::string_view s) {
    // from_chars takes a minus but no plus, so one plus is stripped first. "+-5" is refused, as
    // stripping would turn it into -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace


namespace {

int64_t saturate(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

}  // namespace

std::optional<int64_t> ts(std::string_view text) {
    std::string_view t = unicode::trim(text);
    std::string buf(t);
    for (char& c : buf) {
        if (c == ',') c = '.';
    }
    std::string_view parts[3];
    std::size_t count = 0;
    std::size_t start = 0;
    // Runs one step past the last character, so the end of the text closes the final part just as
    // a colon does.
    for (std::size_t i = 0; i <= buf.size(); ++i) {
        if (i == buf.size() || buf[i] == ':') {
            // A fourth part, as in "1:2:3:4", is refused before it is written past the array.
            if (count == 3) return std::nullopt;
            parts[count++] = std::string_view(buf).substr(start, i - start);
            start = i + 1;
        }
    }
    if (count != 2 && count != 3) return std::nullopt;
    int64_t hours = 0;
    if (count == 3) {
        auto h = parse_int(parts[0]);
        if (!h) return std::nullopt;
        hours = *h;
    }
    auto minutes = parse_int(parts[count - 2]);
    if (!minutes) return std::nullopt;
    auto seconds = text::parse_decimal(parts[count - 1]);
    if (!seconds) return std::nullopt;
    // Summed in 128 bits because the hours alone can overflow 64. "01:02:03.456" gives 3600000 +
    // 120000 + 3456 = 3723456.
    __int128 total = static_cast<__int128>(hours) * 3600000 + static_cast<__int128>(*minutes) * 60000 +
                     static_cast<__int128>(text::round_ms(*seconds * 1000.0));
    return saturate(total);
}

// --- cues -----------------------------------------------------------------------

namespace {

// Splits at line feeds; a carriage return before a line feed goes with it.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        std::size_t nl = text_.find('\n', pos_);
        if (nl == std::string_view::npos) {
            line = text_.substr(pos_);
            pos_ = text_.size();
            return true;
        }
        std::size_t end = nl;
        // The check against `pos_` keeps an empty line from looking at the character before its
        // own start.
        if (end > pos_ && text_[end - 1] == '\r') --end;
        line = text_.substr(pos_, end - pos_);
        pos_ = nl + 1;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_blank(std::string_view line) { return unicode::trim(line).empty(); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = s.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    std::size_t last = 0;
    // The search goes on in the unchanged original, so inserted text is not searched again. `from`
    // must not be empty, or the loop would not advance.
    while (pos != std::string::npos) {
        out.append(s, last, pos - last);
        out.append(to);
        last = pos + from.size();
        pos = s.find(from, last);
    }
    out.append(s, last, std::string::npos);
    s = std::move(out);
}

// Markup removal, the six entities, then white-space collapsing.
std::string clean_line(std::string_view line) {
    std::string bare;
    bare.reserve(line.size());
    bool in_tag = false;
    for (char c : line) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            bare.push_back(c);
        }
    }
    // Entities are decoded after the tags are gone, so "&lt;b&gt;" stays as the visible text
    // "<b>".
    if (bare.find('&') != std::string::npos) {
        replace_all(bare, "&amp;", "&");
        replace_all(bare, "&lt;", "<");
        replace_all(bare, "&gt;", ">");
        replace_all(bare, "&nbsp;", " ");
        replace_all(bare, "&quot;", "\"");
        replace_all(bare, "&#39;", "'");
    }
    return unicode::collapse_white_space(bare);
}

}  // namespace


std::vector<Cue> vtt_cues(std::string_view text) {
    std::vector<Cue> cues;
    Lines lines(text);
    std::string_view line;
    while (lines.next(line)) {
        std::size_t arrow = line.find("-->");
        if (arrow == std::string_view::npos) continue;
        auto start = ts(line.substr(0, arrow));
        // Only the first token counts as the end time; cue settings such as "align:start" may
        // follow it.
        auto end = ts(unicode::first_token(line.substr(arrow + 3)));
        if (!start || !end) continue;
        Cue cue{*start, *end, {}};
        std::string_view body;
        while (lines.next(body)) {
            // Tested on the raw line: one holding nothing but tags cleans to empty and is dropped,
            // yet does not end the cue.
            if (is_blank(body)) break;
            std::string cleaned = clean_line(body);
            if (!cleaned.empty()) cue.lines.push_back(std::move(cleaned));
        }
        if (!cue.lines.empty()) cues.push_back(std::move(cue));
    }
    return cues;
}

std::vector<Segment> parse_vtt(std::string_view text) {
    std::vector<Segment> segments;
    for (auto& cue : vtt_cues(text)) {
        std::string joined = text::join(cue.lines, " ");
        if (!segments.empty() && segments.back().text == joined) {
            // The larger end is kept, so a repeated cue that ends earlier cannot shorten the
            // segment.
            segments.back().end_ms = std::max(segments.back().end_ms, cue.end_ms);
            continue;
        }
        segments.push_back(Segment{cue.start_ms, cue.end_ms, std::move(joined), {}});
    }
    return segments;
}

std::vector<Segment> parse_rolling_vtt(std::string_view text) {
    constexpr std::size_t kRecent = 4;
    std::vector<Segment> segments;
    std::vector<std::string> recent;
    for (auto& cue : vtt_cues(text)) {
        std::vector<std::string> fresh;
        for (auto& l : cue.lines) {
            bool seen = false;
            for (const auto& r : recent) {
                if (r == l) {
                    seen = true;
                    break;
                }
            }
            if (!seen) fresh.push_back(std::move(l));
        }
        if (fresh.empty()) {
            // A cue of known lines adds no text but keeps the last segment on screen longer.
            if (!segments.empty()) segments.back().end_ms = std::max(segments.back().end_ms, cue.end_ms);
            continue;
        }
        // Added after the whole cue is compared, so lines are matched against earlier cues only.
        // Cues "a", then "a" and "b", give the segments "a" and "b". A line that returns after
        // four newer ones counts as new.
        for (const auto& f : fresh) recent.push_back(f);
        if (recent.size() > kRecent) recent.erase(recent.begin(), recent.end() - kRecent);
        segments.push_back(Segment{cue.start_ms, cue.end_ms, text::join(fresh, " "), {}});
    }
    return segments;
}

}  // namespace clipwren::pipeline::ingest::transcript
