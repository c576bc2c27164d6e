// A section's transcript lines corrected towards what the screen showed:
// the model proposes, the merge below takes only replacements that look
// like a misheard on-screen word shown near the same moment.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "jobs/runner.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/write/section.hpp"
#include "prompts/mod.hpp"
#include "util/unicode.hpp"
#include "writing/fields.hpp"
#include "writing/schema.hpp"

namespace clipwren::pipeline::write {

namespace {

using Json = nlohmann::json;
using jobs::runner::StageError;

// Counts to either side of a line's time, both ends included, so a line at 60000 ms can use frames
// from 45000 to 75000 ms.
constexpr std::int64_t kLineReachMs = 15000;
// Limits only the screen text put into the prompt. The merge afterwards reads the frames in full.
constexpr std::size_t kTermsChars = 1500;
// Counted in characters, not bytes. A shorter word on the screen can never become a replacement.
constexpr std::size_t kMinScreenWord = 4;
constexpr std::uint32_t kMaxBudget = 9000;

// Ordinary words a correction never replaces, however close the screen's word.
constexpr std::array<std::string_view, 99> kCommonWords = {
    "the",   "and",   "that",   "this",    "with",  "have",   "from",  "they",   "will",  "would", "there",
    "their", "what",  "about",  "which",   "when",  "your",   "said",  "them",   "been",  "were",  "more",
    "some",  "time",  "very",   "just",    "like",  "into",   "over",  "also",   "than",  "then",  "only",
    "other", "could", "should", "these",   "those", "because", "after", "before", "where", "while", "being",
    "does",  "done",  "make",   "made",    "take",  "took",   "come",  "came",   "want",  "need",  "know",
    "think", "good",  "well",   "work",    "first", "last",   "long",  "great",  "little", "right", "next",
    "early", "same",  "able",   "stay",    "start", "keep",   "give",  "find",   "tell",  "call",  "try",
    "ask",   "seem",  "feel",   "leave",   "mean",  "show",   "hear",  "play",   "run",   "move",  "live",
    "hold",  "bring", "write",  "provide", "sit",   "stand",  "lose",  "pay",    "meet",  "set",   "learn"};

const json::Field<TranscriptFix> kFixFields[] = {
    {{"text", true, true}, writing::fields::text<TranscriptFix, &TranscriptFix::text>},
};

// Gives at least one line, even for an empty text, and "a\n" gives "a" and an empty line. Joining
// the lines with newlines therefore restores the text exactly. The views point into the text and
// must not outlive it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// Reads ahead with j and moves i only once the character is known to be white space, so the cut
// falls between whole characters even where one takes several bytes.
std::string_view trim_leading_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        if (!unicode::is_white_space(unicode::next(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

// "[123] ..." to 123: an optional sign and decimal digits up to the first "]"
// (or the end of the line), within 64 bits.
std::optional<std::int64_t> line_time(std::string_view line) {
    line = trim_leading_space(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    std::string_view t = line.substr(1);
    // Without a "]" find gives npos, and substr then keeps the rest of the line.
    t = t.substr(0, t.find(']'));
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // "[]" and "[+]" hold no digits and so give no time.
    if (t.empty()) return std::nullopt;
    // Accumulated as a negative number, which reaches the type's minimum.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tests before multiplying, because signed overflow is undefined. The last value that
        // passes before an 8 is -922337203685477580, which lands exactly on the minimum. Before a
        // 9 the limit is one higher, and the same value is refused.
        if (value < (kMin + d) / 10) return std::nullopt;
        // "[12]" runs through 0, -1 and -12, and the return at the end turns it into 12.
        value = value * 10 - d;
    }
    if (negative) return value;
    // The minimum has no positive counterpart in 64 bits, so it is accepted with a minus sign
    // only.
    if (value == kMin) return std::nullopt;
    return -value;
}

// Works the same whichever time comes first. 10000 and 25000 are near, 10000 and 25001 are not.
// When even the later time lies within the reach of the type's minimum, the earlier one cannot be
// further away, which settles the case where the subtraction would overflow.
bool near(std::int64_t a, std::int64_t b) {
    const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
    // hi - lo could overflow; hi - 15000 cannot be below the minimum here.
    return hi < std::numeric_limits<std::int64_t>::min() + kLineReachMs || hi - kLineReachMs <= lo;
}

// Lower-cased letter-or-digit runs of four or more characters shown within
// 15 s of the line's time.
std::unordered_set<std::string> screen_words_near(std::span<const FrameRecord> frames, std::int64_t time) {
    // A set, since the same word often stands on several frames and choose only asks whether it
    // was shown.
    std::unordered_set<std::string> out;
    for (const auto& f : frames) {
        if (!f.visible_text || !near(f.timestamp_ms, time)) continue;
        const std::string_view text = *f.visible_text;
        // i is the reading position and start the first byte of the current run. The length is
        // kept apart in run because it counts characters, while the other two count bytes.
        std::size_t i = 0, start = 0;
        std::size_t run = 0;
        auto flush = [&](std::size_t end) {
            // Stored in lower case to match what core makes of a word. "G502" is one run of four
            // and goes in as "g502", while "Wi-Fi" breaks at the hyphen into two runs of two and
            // leaves nothing.
            if (run >= kMinScreenWord) out.insert(unicode::to_lower(text.substr(start, end - start)));
            run = 0;
        };
        while (i < text.size()) {
            // next moves i past the character, so its first byte is kept: a run starts there, or
            // ends just before it.
            const std::size_t at = i;
            if (unicode::is_alnum(unicode::next(text, i))) {
                if (run == 0) start = at;
                ++run;
            } else {
                flush(at);
            }
        }
        // A run that reaches the end of the text has no character after it to close it.
        flush(text.size());
    }
    return out;
}

// The form in which words are compared. The words as written are kept beside it, since the line is
// rebuilt from those.
std::string core(std::string_view word) { return unicode::to_lower(checks::ground::trim_alnum(word)); }

// Compares exactly, so the word has to be in lower case already, as core gives it.
bool is_common(std::string_view word) {
    return std::find(kCommonWords.begin(), kCommonWords.end(), word) != kCommonWords.end();
}

// Zero stands for an empty word, which has no first character to read.
char32_t first_char(std::string_view s) {
    std::size_t i = 0;
    return s.empty() ? 0 : unicode::next(s, i);
}

// The word of the line as it stays, or as the correction writes it.
std::string choose(std::string_view w, std::string_view v, const std::unordered_set<std::string>& shown) {
    // Each test below that fails keeps the transcript's word, so the model's word gets in only by
    // passing them all. It has to be on the screen near that time, begin with the same character
    // and differ by few edits.
    const std::string cw = core(w), cv = core(v);
    // A change of case or of the marks around a word is no correction. The transcript's own
    // writing stays.
    if (cw == cv) return std::string(w);
    // The shown words are plain runs of letters and digits, so a correction with a hyphen or an
    // apostrophe inside finds no match.
    if (shown.empty() || !shown.contains(cv)) return std::string(w);
    // A word of one or two characters is too close to too many others for the distance to mean
    // much.
    if (unicode::char_count(cw) < 3 || is_common(cw)) return std::string(w);
    if (cv.empty() || first_char(cw) != first_char(cv)) return std::string(w);
    // A third of the longer word may differ, rounded down, but at least one edit is allowed. Six
    // characters allow 2, so "kernal" can become "kernel" at a distance of 1; five or fewer allow
    // just 1.
    const std::size_t longest = std::max(unicode::char_count(cw), unicode::char_count(cv));
    if (checks::ground::edit_distance(cw, cv) > std::max<std::size_t>(1, longest / 3)) return std::string(w);
    // Takes the words as written, not their cores, because the cores have lost the case and the
    // marks around the word.
    return checks::ground::adopt_case(w, v);
}

std::string merge_line(std::string_view o, std::string_view c, std::span<const FrameRecord> frames) {
    const auto time = line_time(o);
    // Without a time there is no telling which frames belong to the line, so it stays.
    if (!time) return std::string(o);
    const auto mine = unicode::split_white_space(o);
    const auto theirs = unicode::split_white_space(c);
    // Words are paired by position. A correction that joins or splits one would shift all the
    // pairs after it, so the whole line stays as it was.
    if (mine.size() != theirs.size()) return std::string(o);
    const auto shown = screen_words_near(frames, *time);

    // Rebuilt from the line itself so that every space and tab survives.
    std::string out;
    std::size_t at = 0;
    for (std::size_t k = 0; k < mine.size(); ++k) {
        // Each word is a view into the line, so the distance between the two pointers is its
        // offset. This needs a splitter that returns views and not copies.
        const auto start = static_cast<std::size_t>(mine[k].data() - o.data());
        // Copies the white space between the last word and this one.
        out.append(o.substr(at, start - at));
        out += choose(mine[k], theirs[k], shown);
        at = start + mine[k].size();
    }
    // What follows the last word, such as spaces or a carriage return, is kept too.
    out.append(o.substr(at));
    return out;
}

}  // namespace

json::JsonResult<TranscriptFix> TranscriptFix::from_json_value(const nlohmann::json& j) {
    TranscriptFix out;
    CW_TRY(json::read_record(json::Reader::for_argument(), json::from_nlohmann(j), "TranscriptFix", kFixFields, out));
    return out;
}

// The model's text is only a source of proposals here. The times and the spacing come from the
// sent text, and so does each word that choose does not replace.
std::string apply_line_corrections(std::string_view sent, std::string_view corrected,
                                   std::span<const FrameRecord> frames) {
    const auto o = split_lines(sent);
    const auto c = split_lines(corrected);
    // Lines are paired by number, so one added or lost line makes the pairing worthless and the
    // whole correction is dropped.
    if (o.size() != c.size()) return std::string(sent);
    std::string out;
    for (std::size_t i = 0; i < o.size(); ++i) {
        // A newline goes between lines and not after the last. An ending newline survives all the
        // same, as the empty line that split_lines made of it.
        if (i) out += '\n';
        out += merge_line(o[i], c[i], frames);
    }
    return out;
}

// Gives the lines back unchanged when there is too little to work with, or when the model's
// failure does not stop the stage. An error comes from the prompt or from stage_failure.
Result<std::string, StageError> correct_with_screen(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                    std::string_view lines, std::span<const FrameRecord> frames,
                                                    std::int64_t from, std::int64_t to) {
    std::string shown;
    bool any = false;
    for (const auto& f : frames) {
        // Both ends of the time range count as inside.
        if (!f.visible_text || f.timestamp_ms < from || f.timestamp_ms > to) continue;
        // A flag and not a test for an empty string, since a frame's text may itself be empty.
        if (any) shown += " | ";
        shown += *f.visible_text;
        any = true;
    }
    // Fewer than two words on the screen, or a blank transcript, is not worth a model call.
    if (unicode::count_words(shown) < 2 || unicode::trim(lines).empty()) return std::string(lines);

    auto prompt = prompts::render("transcript_fix", Json{{"terms", std::string(unicode::take_chars(shown, kTermsChars))},
                                                         {"text", std::string(lines)}});
    if (!prompt.ok()) return err(StageError::fatal(std::move(prompt).error()));

    const Json schema = writing::schema::transcript_fix_schema();
    // Grows with the text, as the reply repeats all of it: 100 words give 500, and from 2934 words
    // on the cap of 9000 holds. The minimum is taken in 64 bits, so the cast to 32 bits cannot cut
    // anything off.
    const auto budget = static_cast<std::uint32_t>(std::min<std::uint64_t>(3 * unicode::count_words(lines) + 200, kMaxBudget));
    const llm::Call call{std::nullopt, std::move(prompt).value(), schema, "transcript_fix", budget, 0.0f,
                         ai::router::Role::Write};
    // The last argument returns an empty list whatever the reply says. Judging the words is left
    // to the merge, which can turn down one word and keep the next.
    auto reply = llm::json_call<TranscriptFix>(llm::target_of(router, ctx), call, llm::record_reader<TranscriptFix>(),
                                               [](const TranscriptFix&) { return std::vector<std::string>{}; });
    if (!reply.ok()) {
        CW_TRY(llm::stage_failure(reply.error()));
        return std::string(lines);
    }
    // All the frames go in, not only those between from and to. A frame just outside the range can
    // still lie within reach of the first or last line.
    return apply_line_corrections(lines, reply.value().value.text, frames);
}

}  // namespace clipwren::pipeline::write
