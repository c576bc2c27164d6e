#include "util/shown.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>

#include "util/secrets.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace clipwren::shown {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
// Characters read past the limit, so that blanks the end trims and a
// cluster the cut keeps whole are seen.
constexpr std::size_t kSlack = 16;

bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
bool is_line_break(char32_t c) { return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The largest character (grapheme) boundary at or before byte `at`.
std::size_t boundary_before(std::string_view s, std::size_t at) {
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> chars(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!chars || U_FAILURE(status)) return at;
    UText text = UTEXT_INITIALIZER;
    utext_openUTF8(&text, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) return at;
    chars->setText(&text, status);
    std::size_t out = at;
    if (U_SUCCESS(status) && !chars->isBoundary(static_cast<int32_t>(at))) {
        const int32_t b = chars->preceding(static_cast<int32_t>(at));
        out = b == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(b);
    }
    utext_close(&text);
    return out;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        std::size_t i = s.size();
        if (!unicode::is_white_space(unicode::prev(s, i))) break;
        s = s.substr(0, i);
    }
    return s;
}

// The text cut to `max_chars` characters with the ellipsis when it is longer
// (or `more` says the source went on).
std::string cut(std::string_view s, std::size_t max_chars, bool more) {
    if (!more && unicode::take_chars(s, max_chars).size() == s.size()) return std::string(s);
    if (max_chars == 0) return {};
    std::string_view head = unicode::take_chars(s, max_chars - 1);
    head = trim_end(head.substr(0, boundary_before(s, head.size())));
    std::string out(head);
    out += kEllipsis;
    return out;
}

}  // namespace

std::string text(std::string_view outside, std::size_t max_chars, Breaks breaks) {
    std::string out;
    out.reserve(std::min(outside.size(), 4 * (max_chars + kSlack)));
    std::size_t kept = 0;
    std::size_t newlines = 0;  // line feeds at the end of `out`
    bool gap = false;          // a break or tab to show as one space before the next character
    bool more = false;
    std::size_t i = 0;
    while (i < outside.size()) {
        if (kept > max_chars + kSlack) {
            more = true;
            break;
        }
        const char32_t c = unicode::next(outside, i);
        if (c == '\r' && i < outside.size() && outside[i] == '\n') continue;  // CR LF is one break
        if (is_line_break(c) || c == '\t') {
            if (breaks == Breaks::keep && c != '\t') {
                gap = false;
                if (out.empty() || newlines >= 2) continue;
                while (!out.empty() && out.back() == ' ') out.pop_back();
                out += '\n';
                ++newlines;
                ++kept;
            } else {
                gap = !out.empty() && out.back() != ' ' && out.back() != '\n';
            }
            continue;
        }
        if (is_control(c) || is_bidi_control(c)) continue;
        if (gap && c != ' ') {
            out += ' ';
            ++kept;
        }
        gap = false;
        if (c != ' ') newlines = 0;
        unicode::append(out, c);
        ++kept;
    }
    std::string_view s = trim_end(unicode::trim(out));
    return cut(s, max_chars, more);
}

std::string scrubbed(std::string_view outside, const std::vector<std::string>& known) {
    // Only the head can be shown; a secret cut at its end falls in the part message() cuts off.
    return message(secrets::scrub(unicode::take_chars(outside, 16 * kMessageChars), known));
}

std::string path(const std::filesystem::path& p, std::size_t max_chars) {
    return text(text::lossy_utf8(p.native()), max_chars);
}

std::string for_log(std::string_view outside) {
    const std::string_view head = unicode::take_chars(outside, kMessageChars + 1);
    return cut(head, kMessageChars, head.size() < outside.size());
}

}  // namespace clipwren::shown
