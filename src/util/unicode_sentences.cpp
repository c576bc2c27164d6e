// Sentence boundaries and abbreviations from ICU's sentence break rules.
#include <memory>
#include <string>
#include <string_view>
#include <initializer_list>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/dtfmtsym.h>
#include <unicode/ures.h>
#include <unicode/utext.h>

#include "util/unicode.hpp"

namespace clipwren::unicode {

namespace {

// Abbreviations that end no sentence but that ICU's list for the language
// lacks ("Oct. 12", "Acme Co. Ltd.", "Dr. med. Weber", "la Sra. Gómez", "EE.
// UU.", "см. Раздел", "św. Piotra", "TP. Hồ Chí Minh"). The short forms of
// "and so on" ("usw.", "ecc.", "atd.", "vb.") close a sentence as often as
// not and are none of them.
struct Words {
    std::string_view language;
    std::initializer_list<std::string_view> words;
};
const Words kMoreAbbreviations[] = {
    {"en", {"Fig.", "Figs.", "Dr.", "St.", "Jr.", "Sr.", "Vol.", "approx.", "incl.", "cf.", "Cf.", "Ch.", "Sec.",
            "Eq.", "Ref.", "Gov.", "Sen.", "Lt.", "Col.", "Capt.", "Sgt.", "Rev.", "Hon.", "vs.", "Nos.", "Oct.",
            "Apr.", "Jul.", "Co.", "Ave.", "Blvd.", "btw.", "Btw."}},
    {"de", {"ca.", "bzw.", "vgl.", "ggf.", "evtl.", "inkl.", "zzgl.", "sog.", "bspw.", "Hr.", "Mio.", "Mrd.", "Jh.",
            "Std.", "med.", "Prof.", "Dr.", "Fr.", "Hrn.", "Mag.", "Bsp.", "ugs.", "Abk.", "Heil.", "btw.", "Btw."}},
    {"fr", {"env.", "ex.", "Mme.", "Mmes.", "Mlle.", "Mlles.", "chap.", "Dr.", "Pr.", "Me.", "St.", "Ste.", "cf."}},
    {"es", {"ej.", "aprox.", "Sra.", "Sras.", "Srta.", "Dra.", "Ud.", "Uds.", "EE.", "UU.", "Prof.", "Profa.", "núm.",
            "Lic.", "Ing.", "pág.", "Dña."}},
    {"it", {"ca.", "pag.", "es.", "Sig.", "Sigg.", "Dott.", "Avv.", "Prof.", "Ing.", "Geom.", "Dr.", "Egr.",
            "Gent.", "Spett.", "p.es."}},
    {"pt", {"ex.", "aprox.", "pág.", "Sra.", "Dra.", "Sr.", "Prof.", "Eng.", "Exa."}},
    {"nl", {"bijv.", "ca.", "dhr.", "Dhr.", "mevr.", "Mevr.", "blz.", "Dr.", "Prof.", "nr.", "Nr.", "incl.", "excl."}},
    {"pl", {"np.", "ok.", "tzw.", "godz.", "ul.", "Dr.", "Prof.", "mgr.", "inż.", "nr.", "tj.", "wg.", "dn.", "św.", "Św.", "ks.", "im.", "prof.", "doc.", "al."}},
    {"sv", {"bl.a.", "t.ex.", "ca.", "kl.", "nr.", "Dr.", "Prof.", "resp.", "s.k."}},
    {"da", {"ca.", "bl.a.", "f.eks.", "nr.", "Dr.", "Prof.", "kl.", "evt.", "jf."}},
    {"nb", {"ca.", "bl.a.", "f.eks.", "nr.", "Dr.", "Prof.", "kl.", "evt.", "jf."}},
    {"no", {"ca.", "bl.a.", "f.eks.", "nr.", "Dr.", "Prof.", "kl.", "evt.", "jf."}},
    {"cs", {"tzv.", "např.", "č.", "Dr.", "Prof.", "Ing.", "Mgr.", "resp.", "cca."}},
    {"tr", {"Dr.", "Prof.", "vs.", "Doç.", "örn.", "Örn.", "bkz.", "Bkz.", "Av.", "Yrd.", "Sn.", "Alb."}},
    {"ru", {"т.", "г.", "ул.", "стр.", "рис.", "см.", "См.", "ср.", "напр.", "проф.", "акад.", "им.", "гл.", "св."}},
    {"uk", {"м.", "вул.", "див.", "проф.", "акад.", "напр.", "обл.", "ім.", "св.", "р."}},
    {"bg", {"гр.", "ул.", "проф.", "акад.", "напр.", "вж.", "св."}},
    {"id", {"Prof.", "Dr.", "Ir.", "Drs.", "Hj.", "Bpk.", "Sdr.", "Jl.", "No."}},
    {"vi", {"TP.", "Tp.", "GS.", "PGS.", "TS.", "ThS.", "BS."}},
};

// Entries of ICU's lists that are ordinary words, units or single letters,
// which end sentences all the time ("Let's go.", "the Pro.", "Plan A.", "die
// App.", "un jeu.", "8 GB de RAM.", "el mar.").
const Words kEndSentences[] = {
    {"en", {"A.",   "B.",    "D.",    "E.",    "F.",    "G.",   "I.",   "K.",    "L.",   "M.",    "O.",   "Q.",
            "S.",   "T.",    "U.",    "X.",    "Z.",    "AA.",  "AB.",  "AD.",   "DC.",  "PC.",   "OK.",  "Ok.",
            "By.",  "Up.",   "To.",   "Do.",   "On.",   "In.",  "Is.",  "As.",   "Or.",  "Go.",   "All.", "Job.",
            "Link.", "Long.", "Act.", "Hat.",  "Pro.",  "Joe.", "Id.",  "Ed.",   "Op.",  "Min.",  "Cap.", "Card.",
            "Jam.", "Mart.", "Diff.", "Cont.", "Lib.",  "Num.", "Org.", "Var.",  "Abs.", "Def.",  "Ex.",  "Est.",
            "Lev.", "Fn.",   "Sq.",   "Conn.", "Hz.",   "Kb.",  "Mb.",  "Gb.",   "pp.",  "PP.",   "exec.", "Exec."}},
    {"de", {"A.",    "B.",    "C.",   "D.",   "F.",   "G.",   "I.",   "J.",    "L.",   "M.",    "N.",    "O.",
            "P.",    "R.",    "T.",   "U.",   "W.",   "Y.",   "Z.",   "App.",  "Test.", "Port.", "Best.", "Max.",
            "Min.",  "Temp.", "Mod.", "Int.", "Alt.", "Obj.", "PIN.", "Inc.",  "Ltd.", "Trans.", "Rel.",
            "Reg.",  "Dat.",  "Dim.", "Akt.", "Bed.", "Ben.", "Ber.", "Erf.",  "Fam.", "Folg.", "Gem.",  "Kop.",
            "Qu.",   "Rep.",  "Jr.",  "am."}},
    {"fr", {"jeu.", "mer.", "config.", "doc.", "cam.", "All.", "Var.", "Desc.", "Comm.", "Inc.", "DC.", "C.", "G.",
            "L.", "U.", "W."}},
    {"es", {"Kit.", "RAM.", "Rol.", "Sol.", "Bien.", "Da.", "Trab.", "Fabric.", "Emm.", "Desc.", "Desv.", "Var.",
            "Comm.", "All.", "CA.", "SA.", "DC.", "Id.", "Reg.", "Seg.", "Ant.", "Em.", "Korn.", "Inc.", "Ltd.",
            "Corp.", "mar.", "col.", "vid.", "K.", "L.", "C."}},
    {"it", {"ver.", "all.", "on.", "int.", "DC.", "Ltd.", "Mod.", "L.", "D."}},
    {"pt", {"mar.", "mov.", "lat.", "com.", "des.", "res.", "rel.", "pal.", "mat.", "set.", "cat.", "port.", "long.",
            "cont.", "comp.", "prod.", "ind.", "fil.", "R.", "E.", "S.", "Mar.", "Ltd.", "Est."}},
};

// Short forms of saints' and ranks' titles, which stand before a name ("sv.
// Víta", "kpt. Novák", "płk. Kowalski"), in languages ICU keeps no list for.
const Words kTitlesBeforeNames[] = {
    {"cs", {"sv.", "kpt.", "pplk.", "plk.", "mjr.", "gen.", "por.", "npor.", "rtm.", "škpt."}},
    {"pl", {"kpt.", "płk.", "ppłk.", "mjr.", "gen.", "por.", "ppor.", "kpr.", "sierż.", "bł."}},
};

template <class List>
bool listed(const List& list, std::string_view language, std::string_view word) {
    for (const auto& l : list) {
        if (l.language != language) continue;
        for (auto w : l.words) {
            if (w == word) return true;
        }
    }
    return false;
}

// ICU's abbreviations for the language ("exceptions/SentenceBreak" of its
// break data): none for a language that has no list of its own, so no other
// language's list stands in for it.
std::vector<std::string> icu_abbreviations(const std::string& language) {
    std::vector<std::string> out;
    UErrorCode status = U_ZERO_ERROR;
    UResourceBundle* bundle = ures_open(U_ICUDATA_NAME "-brkitr", language.c_str(), &status);
    if (U_FAILURE(status) || bundle == nullptr) return out;
    const char* actual = ures_getLocaleByType(bundle, ULOC_ACTUAL_LOCALE, &status);
    if (U_SUCCESS(status) && actual != nullptr && primary_language(actual) == language) {
        UResourceBundle* exceptions = ures_getByKey(bundle, "exceptions", nullptr, &status);
        UResourceBundle* list = ures_getByKey(exceptions, "SentenceBreak", nullptr, &status);
        const int32_t n = U_SUCCESS(status) ? ures_getSize(list) : 0;
        for (int32_t i = 0; i < n; ++i) {
            int32_t length = 0;
            UErrorCode one = U_ZERO_ERROR;
            const UChar* w = ures_getStringByIndex(list, i, &length, &one);
            if (U_FAILURE(one)) continue;
            std::string utf8;
            icu::UnicodeString(w, length).toUTF8String(utf8);
            out.push_back(std::move(utf8));
        }
        ures_close(list);
        ures_close(exceptions);
    }
    ures_close(bundle);
    return out;
}

// The words that end no sentence in a language: ICU's list for it, less its
// ordinary words, and ours beside it. A word is looked up whole, so "r." of
// the German list never glues "Fehler." to the next sentence.
const std::unordered_set<std::string>& abbreviations_of(const std::string& language) {
    static std::mutex lock;
    static std::map<std::string, std::unordered_set<std::string>> cache;
    std::lock_guard<std::mutex> hold(lock);
    auto it = cache.find(language);
    if (it != cache.end()) return it->second;
    std::unordered_set<std::string> words;
    for (auto& w : icu_abbreviations(language)) {
        if (!listed(kEndSentences, language, w)) words.insert(std::move(w));
    }
    for (const auto& l : kMoreAbbreviations) {
        if (l.language != language) continue;
        for (auto w : l.words) words.emplace(w);
    }
    for (const auto& l : kTitlesBeforeNames) {
        if (l.language != language) continue;
        for (auto w : l.words) words.emplace(w);
    }
    return cache.emplace(language, std::move(words)).first->second;
}

// The iterator is costly to make: one prototype per language, cloned once
// per thread. It is ICU's plain sentence iterator: which abbreviation ends
// no sentence is decided by whole words, above.
std::unique_ptr<icu::BreakIterator> make_prototype(const std::string& language) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(language.c_str());
    std::unique_ptr<icu::BreakIterator> base(icu::BreakIterator::createSentenceInstance(locale, status));
    if (U_FAILURE(status)) return nullptr;
    return base;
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
    while (!word.empty() && std::string_view("([{\"'").find(word.front()) != std::string_view::npos)
        word.remove_prefix(1);
    // Multi-byte openers come off whole.
    for (std::string_view opener : {"\u00AB", "\u201E", "\u201C", "\u2018", "\u00BF", "\u00A1"}) {
        while (word.starts_with(opener)) word.remove_prefix(opener.size());
    }
    if (word.size() < 2 || word.back() != '.') return false;
    std::string_view bare = word.substr(0, word.size() - 1);
    // A number, a version or a price ends its sentence ("$4.99.", "version 2.5.").
    if (bare.back() >= '0' && bare.back() <= '9') return false;
    const auto& words = abbreviations_of(primary_language(language));
    if (words.contains(std::string(word))) return true;
    if (bare.find('.') != std::string_view::npos) return dotted_abbreviation(bare);
    // At the start of a sentence a lower-case abbreviation has a capital ("Vgl.", "Ca.").
    std::size_t first = 0;
    const char32_t c = next(word, first);
    if (bare.size() >= 2 && first < bare.size() && is_upper(c)) {
        std::string lowered = to_lower(word.substr(0, first));
        lowered += word.substr(first);
        return words.contains(lowered);
    }
    return false;
}

bool has_abbreviations(std::string_view language) { return !abbreviations_of(primary_language(language)).empty(); }

bool is_month_name(std::string_view word, std::string_view language) {
    static std::mutex lock;
    static std::map<std::string, std::unordered_set<std::string>> cache;
    const std::string primary = primary_language(language);
    const std::string low = to_lower(word);
    std::lock_guard<std::mutex> hold(lock);
    auto it = cache.find(primary);
    if (it == cache.end()) {
        std::unordered_set<std::string> names;
        UErrorCode status = U_ZERO_ERROR;
        icu::DateFormatSymbols symbols{icu::Locale(primary.c_str()), status};
        if (U_SUCCESS(status)) {
            for (auto width : {icu::DateFormatSymbols::WIDE, icu::DateFormatSymbols::ABBREVIATED}) {
                for (auto context : {icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::STANDALONE}) {
                    int32_t n = 0;
                    const icu::UnicodeString* months = symbols.getMonths(n, context, width);
                    for (int32_t i = 0; i < n; ++i) {
                        std::string utf8;
                        months[i].toUTF8String(utf8);
                        names.insert(to_lower(utf8));
                    }
                }
            }
        }
        it = cache.emplace(primary, std::move(names)).first;
    }
    return it->second.contains(low);
}

}  // namespace clipwren::unicode
