// Clean published text in every language an article is written in passes
// the rules that only tidy (typography, doubled words, meta brackets, list
// markers), the leak filter and the presenter rule unchanged, and is cut
// into sentences no worse than ICU's own sentence rules for the language.
// The text is the fortune collections and the programs' translated messages
// that scripts/install-deps installs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <unicode/brkiter.h>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/proofread.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks {
namespace corpus_tests {

namespace fs = std::filesystem;

const fs::path kFortunes = "/usr/share/games/fortunes";

// Some collections are in Latin-1; only well-formed UTF-8 is read.
bool utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

struct Collection {
    std::string language;
    std::vector<fs::path> files;
};

// The collections of each language, in UTF-8.
std::vector<Collection> collections() {
    auto all_in = [](const fs::path& dir) {
        std::vector<fs::path> out;
        if (!fs::is_directory(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) {
            const auto name = e.path().filename().string();
            if (!e.is_regular_file() || e.path().extension() == ".dat" || e.path().extension() == ".u8") continue;
            if (name == "asciiart" || name == "banner") continue;  // pictures, not prose
            out.push_back(e.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    return {{"de", all_in(kFortunes / "de")},
            {"es", all_in(kFortunes / "es")},
            {"it", all_in(kFortunes / "it")},
            {"pt", {kFortunes / "brasil"}},
            {"en", {kFortunes / "fortunes", kFortunes / "literature", kFortunes / "riddles"}}};
}

// One fortune's prose as a paragraph: its lines joined, the attribution
// ("-- Name") left off. Verse, tables and quoted dialogue set out on
// indented lines are no running prose and are skipped.
std::vector<std::string> paragraphs(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    std::string line, text;
    bool prose = true;
    auto flush = [&] {
        std::string t(unicode::trim(text));
        if (prose && !t.empty() && utf8(t)) out.push_back(std::move(t));
        text.clear();
        prose = true;
    };
    while (std::getline(in, line)) {
        if (line == "%") {
            flush();
            continue;
        }
        const auto trimmed = unicode::trim(line);
        if (trimmed.empty()) {  // a blank line ends a paragraph
            flush();
            continue;
        }
        if (trimmed.starts_with("--") || trimmed.starts_with("\u2014")) continue;
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) prose = false;
        if (line.find("  ") != std::string::npos || line.find('\t') != std::string::npos) prose = false;
        text += (text.empty() ? "" : " ") + std::string(trimmed);
    }
    flush();
    return out;
}

// Text a writer would print as it stands: sentences that open with a
// capital and end with a sentence end, and no space before a mark.
bool clean(std::string_view t, std::string_view language) {
    if (t.empty() || unicode::char_count(t) > 400) return false;
    for (std::string_view mark : {" .", " ,", " ;", " :", " !", " ?", "..", "\"", "_", "*", "#", "[", "(", "<", "|", ">"}) {
        if (t.find(mark) != std::string_view::npos) return false;
    }
    // A mark with no space after it before a word ("sind;sie", "Mr.Williams"),
    // or a small letter after "!" or "?" (verse, "ach! der ist"), is no prose
    // as an article prints it.
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        const char c = t[i], n = t[i + 1];
        const bool letter_next = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z');
        if ((c == ';' || c == ',' || c == '!' || c == '?') && letter_next) return false;
        auto ascii_letter = [](char x) { return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z'); };
        if (c == '.' && n >= 'A' && n <= 'Z' && i >= 2 && t[i - 1] >= 'a' && t[i - 1] <= 'z' && ascii_letter(t[i - 2]))
            return false;
        if ((c == '!' || c == '?') && n == ' ' && i + 2 < t.size()) {
            std::size_t k = i + 2;
            if (unicode::is_lower(unicode::next(t, k))) return false;
        }
    }
    for (std::size_t i = 0, prev = 0; i < t.size();) {
        const bool white = unicode::is_white_space(unicode::next(t, i));
        if (white && prev == 1) return false;  // two spaces: set out by hand
        prev = white ? 1 : 0;
    }
    std::size_t end = t.size();
    if (!unicode::is_sentence_terminal(unicode::prev(t, end))) return false;
    // A sentence opens with a capital, or in a script without capitals with
    // anything but a small letter.
    for (const auto& s : ground::split_sentences(t, language)) {
        std::size_t i = 0;
        const char32_t c = unicode::next(s, i);
        if (unicode::is_lower(c) || !(unicode::is_upper(c) || (unicode::is_alpha(c) && !unicode::is_lower(c)))) return false;
    }
    // A long plain word, a sentence end and a small letter: verse or a slip,
    // not a sentence that goes on after an abbreviation.
    const auto words = unicode::split_white_space(t);
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        const std::string_view w = words[k];
        std::size_t i = 0;
        if (w.size() < 5 || w.back() != '.' || w.find('.') + 1 != w.size()) continue;
        if (unicode::is_lower(unicode::next(words[k + 1], i))) return false;
    }
    return true;
}

// The translations of a message catalogue (a gettext .mo file), the header
// and the plural forms after the first left out.
std::vector<std::string> catalogue(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto word = [&](std::size_t at) -> std::uint32_t {
        if (at + 4 > data.size()) return 0;
        std::uint32_t w = 0;
        for (int k = 3; k >= 0; --k) w = (w << 8) | static_cast<unsigned char>(data[at + k]);
        return w;
    };
    std::vector<std::string> out;
    if (word(0) != 0x950412deu) return out;  // written on a little-endian machine, as Debian's are
    const std::uint32_t n = word(8), table = word(16);
    for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint32_t length = word(table + 8 * i), offset = word(table + 8 * i + 4);
        if (static_cast<std::size_t>(offset) + length > data.size()) break;
        std::string text = data.substr(offset, length);
        text = text.substr(0, text.find('\0'));
        out.push_back(std::move(text));
    }
    return out;
}

// Running prose in a message: its lines joined; a message set out in
// columns or indented lines is none.
std::vector<std::string> message_paragraphs(const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& m : catalogue(file)) {
        if (m.find("\n ") != std::string::npos || m.find('\t') != std::string::npos) continue;
        for (std::string_view mark : {"%", "$", "\\", "/", "=", "@", "{", "}", "`", "'", "&", "~", "--", "\u2026"})
            if (m.find(mark) != std::string::npos) goto next;
        {
            std::string joined;
            for (auto piece : unicode::split_white_space(m)) joined += (joined.empty() ? "" : " ") + std::string(piece);
            if (utf8(joined)) out.push_back(std::move(joined));
        }
    next:;
    }
    return out;
}

// The 33 languages an article is written in, with the folder their messages stand in.
struct Language {
    std::string code;
    std::string folder;
};
const Language kLanguages[] = {
    {"en", "en"}, {"nl", "nl"}, {"de", "de"}, {"fr", "fr"}, {"es", "es"}, {"it", "it"}, {"pt", "pt"},
    {"sv", "sv"}, {"da", "da"}, {"no", "nb"}, {"fi", "fi"}, {"pl", "pl"}, {"cs", "cs"}, {"tr", "tr"},
    {"ru", "ru"}, {"uk", "uk"}, {"ar", "ar"}, {"he", "he"}, {"hi", "hi"}, {"id", "id"}, {"ja", "ja"},
    {"ko", "ko"}, {"zh", "zh_CN"}, {"vi", "vi"}, {"th", "th"}, {"el", "el"}, {"ro", "ro"}, {"hu", "hu"},
    {"bg", "bg"}, {"hr", "hr"}, {"sk", "sk"}, {"sl", "sl"}, {"ca", "ca"}};

// The catalogues of programs every Debian system has, and of the libraries
// the window is built on.
constexpr std::string_view kDomains[] = {"coreutils", "apt", "dpkg", "glib20", "gtk30", "bash", "tar", "grep",
                                         "findutils", "sed", "diffutils", "gettext-runtime"};

// Where each sentence after the first starts, in bytes: ours, and ICU's with
// the language's suppressions.
std::set<std::size_t> our_starts(std::string_view t, std::string_view language) {
    std::set<std::size_t> out;
    std::size_t from = 0;
    bool first = true;
    for (const auto& s : ground::split_sentences(t, language)) {
        const std::size_t at = t.find(s, from);
        if (at == std::string_view::npos) break;
        if (!first) out.insert(at);
        first = false;
        from = at + s.size();
    }
    return out;
}

std::set<std::size_t> icu_starts(std::string_view t, const std::string& language, bool suppressions) {
    std::set<std::size_t> out;
    UErrorCode status = U_ZERO_ERROR;
    const std::string locale = suppressions ? language + "@ss=standard" : language;
    // One iterator per locale: making one costs more than cutting a paragraph.
    static std::map<std::string, std::unique_ptr<icu::BreakIterator>> made;
    auto& bi = made[locale];
    if (!bi) bi.reset(icu::BreakIterator::createSentenceInstance(icu::Locale(locale.c_str()), status));
    if (U_FAILURE(status) || !bi) return out;
    UText* ut = utext_openUTF8(nullptr, t.data(), static_cast<int64_t>(t.size()), &status);
    bi->setText(ut, status);
    for (int32_t b = bi->next(); b != icu::BreakIterator::DONE; b = bi->next()) {
        std::size_t at = static_cast<std::size_t>(b);
        while (at < t.size()) {
            std::size_t j = at;
            if (!unicode::is_white_space(unicode::next(t, j))) break;
            at = j;
        }
        if (at < t.size()) out.insert(at);
    }
    utext_close(ut);
    return out;
}

// The word that ends just before byte `at` (white space between skipped).
std::string_view word_before(std::string_view t, std::size_t at) {
    std::size_t e = at;
    while (e > 0) {
        std::size_t j = e;
        if (!unicode::is_white_space(unicode::prev(t, j))) break;
        e = j;
    }
    std::size_t b = e;
    while (b > 0) {
        std::size_t j = b;
        if (unicode::is_white_space(unicode::prev(t, j))) break;
        b = j;
    }
    return t.substr(b, e - b);
}

// Our cuts against ICU's: a cut that ICU with the language's suppressions
// makes before anything but a small letter, and we do not, is held back by a
// word our data for the language knows (an abbreviation, an initial, an
// ordinal); a cut we make where plain ICU makes none stands before a number
// or a quotation. (ICU's suppressions match the end of any word, "Ordner."
// for "r.", so plain ICU is the measure of what may be cut.) Returns what is
// worse, or "".
std::string worse_than_icu(std::string_view t, const std::string& language) {
    const auto ours = our_starts(t, language), icu = icu_starts(t, language, true),
               plain = icu_starts(t, language, false);
    std::string out;
    for (std::size_t at : icu) {
        if (ours.contains(at)) continue;
        std::size_t i = 0;
        if (unicode::is_lower(unicode::next(t.substr(at), i))) continue;
        // A full stop inside a word ("เม.ย.", "a.b") ends no sentence.
        std::size_t k = at;
        const char32_t before = unicode::prev(t, k);
        if (before == U'.' || before == U'!' || before == U'?') continue;
        const auto word = word_before(t, at);
        const std::size_t mark_end = static_cast<std::size_t>(word.data() - t.data()) + word.size();
        if (!ground::ends_no_sentence(t, mark_end, at, language))
            out += "\n  not cut before: " + std::string(t.substr(at, 40));
    }
    for (std::size_t at : ours) {
        if (plain.contains(at)) continue;
        std::size_t i = 0;
        const char32_t c = unicode::next(t.substr(at), i);
        if (!unicode::is_numeric(c) && c != U'"' && c != U'\'' && c != U'\u201C')
            out += "\n  cut before: " + std::string(t.substr(at, 40));
    }
    return out;
}

// Every rule that may change or drop clean text, over one paragraph: what it
// changed, or "". Read as what a presenter said, text that introduces no one
// names no presenter (a fortune may well quote someone who does).
std::string changes(const std::string& p, const std::string& language, bool introduces_no_one) {
    const ground::Subject subject{language, "", ""};
    std::string out;
    auto check = [&](const char* rule, const std::string& got) {
        if (got != p) out += std::string("\n ") + rule + ": " + got;
    };
    check("typography", proofread::typography(p, language));
    check("meta", ground::strip_meta(p, subject));
    check("list marker", ground::without_number(p));
    check("leaks", ground::strip_leaks(p, subject));
    if (introduces_no_one) {
        const auto names = ground::presenter_names({{0, 1000, p, {}}}, "", language);
        if (!names.empty()) out += "\n presenter: " + ground::name_words(names).front();
    }
    out += worse_than_icu(p, language);
    return out;
}

TEST(Corpus, MessagesInEveryLanguageStayAsWritten) {
    const fs::path root = "/usr/share/locale";
    std::size_t lines = 0, languages = 0;
    std::string held;
    for (const auto& l : kLanguages) {
        std::size_t here = 0, changed = 0;
        for (auto domain : kDomains) {
            const fs::path file = root / l.folder / "LC_MESSAGES" / (std::string(domain) + ".mo");
            if (!fs::exists(file)) continue;
            for (const auto& p : message_paragraphs(file)) {
                if (!clean(p, l.code)) continue;
                ++here;
                const std::string what = changes(p, l.code, true);
                if (what.empty()) continue;
                ++changed;
                ADD_FAILURE() << l.code << " " << file.filename() << ": " << p << what;
            }
        }
        if (l.code != "en") {
            EXPECT_GE(here, 20u) << l.code << ": too little clean text to say anything";
        }
        held += " " + l.code + ":" + std::to_string(here);
        lines += here;
        languages += here > 0;
    }
    std::cout << lines << " messages in " << languages << " languages held:" << held << "\n";
}

TEST(Corpus, CleanTextStaysAsWritten) {
    std::size_t lines = 0, languages = 0;
    for (const auto& c : collections()) {
        std::size_t here = 0, changed = 0;
        for (const auto& file : c.files) {
            ASSERT_TRUE(fs::exists(file)) << file << " is missing: run scripts/install-deps";
            for (const auto& p : paragraphs(file)) {
                if (!clean(p, c.language)) continue;
                ++here;
                const std::string what = changes(p, c.language, false);
                if (what.empty()) continue;
                ++changed;
                ADD_FAILURE() << c.language << " " << file.filename() << ": " << p << what;
            }
        }
        EXPECT_GE(here, 100u) << c.language << ": too little clean text to say anything";
        std::cout << c.language << ": " << here << " clean paragraphs, " << changed << " changed\n";
        lines += here;
        languages += here > 0;
    }
    std::cout << lines << " paragraphs in " << languages << " languages\n";
}

}  // namespace corpus_tests
}  // namespace clipwren::pipeline::checks
