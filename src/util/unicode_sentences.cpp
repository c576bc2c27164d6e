// Sentence boundaries and abbreviations from ICU's sentence break rules.
#include <memory>
#include <string>
#include <string_view>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/filteredbrk.h>
#include <unicode/utext.h>

#include "util/unicode.hpp"

namespace clipwren::unicode {

namespace {

// Abbreviations that end no sentence but that the English suppressions lack.
constexpr std::string_view kMoreAbbreviations[] = {
    "Fig.", "Figs.", "Dr.", "St.", "Jr.", "Sr.", "Vol.", "approx.", "incl.", "cf.", "Cf.", "Ch.", "Sec.", "Eq.",
    "Ref.", "Gov.", "Sen.", "Lt.", "Col.", "Capt.", "Sgt.", "Rev.", "Hon.", "vs.", "Nos."};

// Entries of the English suppressions that are ordinary words, units or
// single letters, which end sentences all the time ("Let's go.", "the Pro.",
// "Plan A.", "5 Hz."), or that, matched at the end of longer words, would
// join sentences ("pp." in "app.", "Mar." in "Omar.").
constexpr std::string_view kEndSentences[] = {
    "A.",    "B.",   "D.",   "E.",   "F.",   "G.",   "I.",   "K.",    "L.",    "M.",    "O.",    "Q.",   "S.",
    "T.",    "U.",   "X.",   "Z.",   "AA.",  "AB.",  "AD.",  "DC.",   "PC.",   "OK.",   "Ok.",   "By.",  "Up.",
    "To.",   "Do.",   "On.", "In.",  "Is.",  "As.",  "Or.",  "Go.",   "All.",  "Job.",  "Link.", "Long.", "Act.",
    "Hat.",  "Pro.", "Joe.", "Id.",  "Ed.",  "Op.",  "Min.", "Cap.",  "Card.", "Jam.",  "Mar.",  "Mart.", "Diff.",
    "Cont.", "Lib.", "Num.", "Org.", "Var.", "Abs.", "Def.", "Ex.",   "Est.",  "Lev.",  "Fn.",   "Sq.",  "Conn.",
    "Hz.",   "Kb.",  "Mb.",  "Gb.",  "pp.",  "PP.",  "exec.", "Exec."};

// The iterator is costly to make: one prototype, cloned once per thread.
std::unique_ptr<icu::BreakIterator> make_prototype() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> base(icu::BreakIterator::createSentenceInstance(icu::Locale("en"), status));
    if (U_FAILURE(status) || !base) return nullptr;
    std::unique_ptr<icu::FilteredBreakIteratorBuilder> builder(
        icu::FilteredBreakIteratorBuilder::createInstance(icu::Locale("en"), status));
    if (U_FAILURE(status) || !builder) return base;
    auto u = [](std::string_view w) { return icu::UnicodeString::fromUTF8(icu::StringPiece(w.data(), static_cast<int32_t>(w.size()))); };
    for (auto w : kEndSentences) builder->unsuppressBreakAfter(u(w), status);
    for (auto w : kMoreAbbreviations) builder->suppressBreakAfter(u(w), status);
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> filtered(builder->wrapIteratorWithFilter(base.release(), status));
    if (U_FAILURE(status)) return nullptr;
    return filtered;
}

icu::BreakIterator* iterator() {
    static std::once_flag once;
    static std::unique_ptr<icu::BreakIterator> prototype;
    std::call_once(once, [] { prototype = make_prototype(); });
    thread_local std::unique_ptr<icu::BreakIterator> mine(prototype ? prototype->clone() : nullptr);
    return mine.get();
}

// The iterator over UTF-8 bytes: its boundaries are byte offsets.
template <class Use>
void over_text(std::string_view s, Use&& use) {
    icu::BreakIterator* bi = iterator();
    if (bi == nullptr) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) return;
    bi->setText(ut, status);
    if (U_SUCCESS(status)) use(*bi);
    // The iterator keeps a shallow copy; it is given an empty text before `s` goes.
    UText* none = utext_openUTF8(nullptr, "", 0, &status);
    bi->setText(none, status);
    utext_close(none);
    utext_close(ut);
}

}  // namespace

std::vector<std::size_t> sentence_breaks(std::string_view s) {
    std::vector<std::size_t> out;
    over_text(s, [&](icu::BreakIterator& bi) {
        bi.first();
        for (int32_t b = bi.next(); b != icu::BreakIterator::DONE; b = bi.next()) out.push_back(static_cast<std::size_t>(b));
    });
    if (out.empty() || out.back() != s.size()) out.push_back(s.size());
    return out;
}

bool is_abbreviation(std::string_view word) {
    // Opening brackets and quotes belong to no word.
    while (!word.empty() && std::string_view("([{\"'").find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    if (word.size() < 2 || word.back() != '.') return false;
    std::string_view bare = word.substr(0, word.size() - 1);
    if (bare.find('.') != std::string_view::npos) return true;
    // A capital after the word would start a new sentence unless the word is suppressed.
    std::string probe(word);
    probe += " A";
    bool suppressed = false;
    over_text(probe, [&](icu::BreakIterator& bi) { suppressed = !bi.isBoundary(static_cast<int32_t>(word.size() + 1)); });
    return suppressed;
}

}  // namespace clipwren::unicode
