// Sentence boundaries and abbreviations from ICU's sentence break rules.
#include <memory>
#include <string>
#include <string_view>
#include <map>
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

// The iterator is costly to make: one prototype per language, cloned once
// per thread. ICU's own suppressions of that language ("ss=standard"), and
// for English the changes above.
std::unique_ptr<icu::BreakIterator> make_prototype(const std::string& language) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(language.c_str());
    std::unique_ptr<icu::BreakIterator> base(icu::BreakIterator::createSentenceInstance(locale, status));
    if (U_FAILURE(status) || !base) return nullptr;
    std::unique_ptr<icu::FilteredBreakIteratorBuilder> builder(
        icu::FilteredBreakIteratorBuilder::createInstance(locale, status));
    if (U_FAILURE(status) || !builder) return base;
    auto u = [](std::string_view w) { return icu::UnicodeString::fromUTF8(icu::StringPiece(w.data(), static_cast<int32_t>(w.size()))); };
    if (language == "en") {
        for (auto w : kEndSentences) builder->unsuppressBreakAfter(u(w), status);
        for (auto w : kMoreAbbreviations) builder->suppressBreakAfter(u(w), status);
    }
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> filtered(builder->wrapIteratorWithFilter(base.release(), status));
    if (U_FAILURE(status)) return nullptr;
    return filtered;
}

icu::BreakIterator* iterator(std::string_view tag) {
    thread_local std::string last_tag = "\x01";
    thread_local icu::BreakIterator* last = nullptr;
    if (last != nullptr && tag == last_tag) return last;
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<icu::BreakIterator>> prototypes;
    thread_local std::map<std::string, std::unique_ptr<icu::BreakIterator>> mine;
    const std::string language = primary_language(tag);
    auto it = mine.find(language);
    if (it == mine.end()) {
        std::unique_ptr<icu::BreakIterator> copy;
        {
            std::lock_guard<std::mutex> hold(lock);
            auto p = prototypes.find(language);
            if (p == prototypes.end()) p = prototypes.emplace(language, make_prototype(language)).first;
            if (p->second) copy.reset(p->second->clone());
        }
        it = mine.emplace(language, std::move(copy)).first;
    }
    last_tag = std::string(tag);
    last = it->second.get();
    return last;
}

// The iterator over UTF-8 bytes: its boundaries are byte offsets.
template <class Use>
void over_text(std::string_view s, std::string_view language, Use&& use) {
    icu::BreakIterator* bi = iterator(language);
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

std::vector<std::size_t> sentence_breaks(std::string_view s, std::string_view language) {
    std::vector<std::size_t> out;
    over_text(s, language, [&](icu::BreakIterator& bi) {
        bi.first();
        for (int32_t b = bi.next(); b != icu::BreakIterator::DONE; b = bi.next()) out.push_back(static_cast<std::size_t>(b));
    });
    if (out.empty() || out.back() != s.size()) out.push_back(s.size());
    return out;
}

namespace {

// Endings of web addresses: "example.com." ends its sentence.
constexpr std::string_view kDomainEndings[] = {
    "com", "org", "net", "io", "dev", "app", "ai", "co", "uk", "de", "fr", "it", "es", "nl", "eu", "us", "ca", "au",
    "ch", "at", "be", "se", "no", "dk", "fi", "pl", "ru", "jp", "cn", "in", "br", "me", "tv", "ly", "gg", "so",
    "info", "biz", "edu", "gov", "xyz", "site", "store", "shop", "tech", "online", "html", "htm", "php"};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A word with full stops inside is an abbreviation when every part between
// them is one or two letters ("U.S.", "e.g.", "Ph.D.", "z.B."); a number
// ("4.99", "2.5"), an ellipsis ("crashed..."), a domain ("example.com",
// "x.ai") or a file name is not.
bool dotted_abbreviation(std::string_view bare) {
    std::size_t from = 0;
    std::string last;
    while (true) {
        std::size_t dot = bare.find('.', from);
        std::string_view part = bare.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
        if (part.empty() || part.size() > 2) return false;
        last.clear();
        for (char c : part) {
            if (!ascii_letter(c)) {
                // Letters beyond ASCII count as letters; anything else does not.
                if (static_cast<unsigned char>(c) < 0x80) return false;
            }
            last += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    if (last.size() >= 2) {
        for (auto e : kDomainEndings) {
            if (last == e) return false;
        }
    }
    return true;
}

}  // namespace

std::string primary_language(std::string_view tag) {
    std::string out;
    for (char c : tag) {
        if (c == '-' || c == '_') break;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out.empty() ? std::string("en") : out;
}

bool is_abbreviation(std::string_view word, std::string_view language) {
    // Opening brackets and quotes belong to no word.
    while (!word.empty() && std::string_view("([{\"'").find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    if (word.size() < 2 || word.back() != '.') return false;
    std::string_view bare = word.substr(0, word.size() - 1);
    // A number, a version or a price ends its sentence ("$4.99.", "version 2.5.").
    if (bare.back() >= '0' && bare.back() <= '9') return false;
    if (bare.find('.') != std::string_view::npos) return dotted_abbreviation(bare);
    // A capital after the word would start a new sentence unless the word is suppressed.
    std::string probe(word);
    probe += " A";
    bool suppressed = false;
    over_text(probe, language, [&](icu::BreakIterator& bi) { suppressed = !bi.isBoundary(static_cast<int32_t>(word.size() + 1)); });
    return suppressed;
}

}  // namespace clipwren::unicode
