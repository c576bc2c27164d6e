// Clean published text in every language an article is written in passes
// the rules that only tidy (typography, doubled words, meta brackets, list
// markers), the leak filter and the presenter rule unchanged, and is cut
// into sentences no worse than ICU's own sentence rules for the language.
// The text is the fortune collections, the programs' translated messages and
// Debian's translated documentation (man pages, the FAQ, the project's
// history) that scripts/install-deps installs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <unicode/brkiter.h>
#include <unicode/uscript.h>

#include "checks/corpus.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/proofread.hpp"
#include "proc/mod.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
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
        // ICU counts opening brackets and quotation marks written onto an end
        // mark as closing ones ("。（字典", "。“测试”"): the sentence starts before them.
        std::size_t start = at;
        while (start > 0) {
            std::size_t j = start;
            const char32_t c = unicode::prev(t, j);
            if (std::u32string_view(U"(\uFF08\u300A\u3008\u3010\u300C\u300E\u201C\u2018").find(c) == std::u32string_view::npos) {
                if (!unicode::is_white_space(c) && start != at) at = start;
                break;
            }
            start = j;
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
std::string changes(const std::string& p, const std::string& language, bool introduces_no_one, bool manual = false) {
    const ground::Subject subject{language, "", ""};
    std::string out;
    auto check = [&](const char* rule, const std::string& got) {
        if (got != p) out += std::string("\n ") + rule + ": " + got;
    };
    check("typography", proofread::typography(p, language));
    check("meta", ground::strip_meta(p, subject));
    check("list marker", ground::without_number(p));
    // A manual points at itself ("this section describes", "as you can see")
    // and has its clichés: an article drops those phrases by design, so a
    // manual's paragraph that holds one is not held to the leak filter.
    const std::string low = unicode::to_lower(p);
    auto listed = [&](const auto& phrases) {
        return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view w) { return low.find(w) != std::string::npos; });
    };
    if (!manual || (!listed(ground::LEAK_PHRASES) && !listed(ground::CLICHE_PHRASES) && !listed(ground::SUMMARY_OPENERS)))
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

// --- Debian's translated documentation ----------------------------------------

// A gzip file's text, or "" when it cannot be read.
std::string gunzip(const fs::path& file) {
    gzFile in = gzopen(file.c_str(), "rb");
    if (in == nullptr) return "";
    std::string out;
    char buf[1 << 16];
    int n = 0;
    while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    const bool whole = n == 0;
    gzclose(in);
    return whole ? out : "";
}

bool hangul(char32_t c) { return uscript_getScript(static_cast<UChar32>(c), nullptr) == USCRIPT_HANGUL; }

// White space as a browser shows it: a run of it is one space, and none where
// a line break stands between two Chinese or Japanese characters (which write
// no spaces between words).
std::string shown_white_space(std::string_view t) {
    std::string out;
    char32_t last = 0;
    bool run = false, line_break = false;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t at = i;
        const char32_t c = unicode::next(t, i);
        if (unicode::is_white_space(c)) {
            run = true;
            line_break = line_break || c == U'\n';
            continue;
        }
        if (run && !out.empty()) {
            const bool joined = line_break && unicode::is_wide(last) && unicode::is_wide(c) && !hangul(last) && !hangul(c);
            if (!joined) out += ' ';
        }
        run = line_break = false;
        out.append(t.substr(at, i - at));
        last = c;
    }
    return out;
}

// Man pages as man shows them: groff with its man macros, tables and UTF-8
// input, lines as wide as a paragraph so that none is hyphenated or
// justified. A body paragraph is then one indented line; a block of lines at
// one indent (an example, an address, a list set out by hand) and the
// headings at the margin are no running prose.
std::vector<std::string> man_paragraphs(std::string_view rendered) {
    std::vector<std::string> out;
    std::vector<std::pair<std::size_t, std::string_view>> block;  // indent, text
    auto flush = [&] {
        for (std::size_t k = 0; k < block.size(); ++k) {
            const auto [indent, text] = block[k];
            const bool alone = (k == 0 || block[k - 1].first != indent) && (k + 1 == block.size() || block[k + 1].first != indent);
            if (indent > 0 && alone) out.emplace_back(text);
        }
        block.clear();
    };
    for (std::size_t from = 0; from < rendered.size();) {
        std::size_t end = rendered.find('\n', from);
        if (end == std::string_view::npos) end = rendered.size();
        std::string_view line = rendered.substr(from, end - from);
        from = end + 1;
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (line.empty()) {
            flush();
            continue;
        }
        const std::size_t indent = line.find_first_not_of(' ');
        block.emplace_back(indent, line.substr(indent));
    }
    flush();
    return out;
}

// Every n-th page of a language's man pages (all sections, by name), so that
// the sample is the same on every run.
std::vector<fs::path> sample_pages(const fs::path& folder, std::size_t count) {
    std::vector<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file() && e.path().extension() == ".gz" && e.path().parent_path().filename().string().starts_with("man"))
            all.push_back(e.path());
    }
    std::sort(all.begin(), all.end());
    if (all.size() <= count) return all;
    std::vector<fs::path> out;
    for (std::size_t k = 0; k < count; ++k) out.push_back(all[k * all.size() / count]);
    return out;
}

// The paragraphs of a language's sampled man pages, rendered in one groff
// run, as many of them as fit in `budget` bytes of source.
std::vector<std::string> rendered_man_pages(const std::vector<fs::path>& pages, std::size_t budget, const fs::path& work,
                                            std::string& trouble) {
    std::vector<std::string> args = {"-man", "-t", "-Kutf8", "-Tutf8", "-rLL=4000n", "-rHY=0", "-P-cbou", "--"};
    std::size_t taken = 0;
    for (const auto& page : pages) {
        const std::string source = gunzip(page);
        if (source.empty()) {
            trouble += "\n  cannot read " + page.string();
            continue;
        }
        // A page that only points at another one (".so man1/x.1") is that one.
        if (source.starts_with(".so ") || taken + source.size() > budget) continue;
        taken += source.size();
        const fs::path copy = work / (page.parent_path().filename().string() + "-" + page.stem().string());
        if (auto w = files::write_bytes(copy, source); !w.ok()) {
            trouble += "\n  " + w.error();
            continue;
        }
        args.push_back(copy.string());
    }
    auto r = proc::capture("/usr/bin/groff", args, std::chrono::minutes(5));
    if (!r.ok() || !r->status.success()) {
        trouble += "\n  groff failed" + (r.ok() ? ": " + r->status.describe() + " " + r->err : std::string());
        return {};
    }
    return man_paragraphs(r->out);
}

// HTML made from DocBook: the text of each <p> element, tags dropped (code
// and commands in backticks), the character references read and white space
// as a browser shows it. A paragraph that holds a block (a list, a program
// listing, a table) or a reference this reader does not know is left out.
std::vector<std::string> html_paragraphs(std::string_view html) {
    std::vector<std::string> out;
    for (std::size_t from = 0;;) {
        const std::size_t open = html.find("<p>", from);
        if (open == std::string_view::npos) break;
        const std::size_t close = html.find("</p>", open);
        if (close == std::string_view::npos) break;
        from = close + 4;
        const std::string_view inner = html.substr(open + 3, close - open - 3);
        std::string text;
        bool whole = true;
        std::vector<bool> spans;     // each open <span>: whether it marks a command
        std::vector<std::size_t> xrefs;  // where each cross-reference's text starts
        for (std::size_t i = 0; i < inner.size() && whole;) {
            if (inner[i] == '<') {
                const std::size_t end = inner.find('>', i);
                if (end == std::string_view::npos) {
                    whole = false;
                    break;
                }
                const std::string_view tag = inner.substr(i + 1, end - i - 1);
                auto is = [&](std::string_view name) {
                    return tag == name || tag.starts_with(std::string(name) + " ") || tag.starts_with(std::string(name) + "/");
                };
                for (std::string_view block : {"p", "pre", "div", "ul", "ol", "table", "dl", "br"})
                    if (is(block)) whole = false;
                if (is("a") && tag.find("class=\"xref\"") != std::string_view::npos) xrefs.push_back(text.size());
                // Code and commands as an article marks them.
                if (is("code") || is("/code")) text += '`';
                if (is("span")) {
                    spans.push_back(tag.find("class=\"command\"") != std::string_view::npos);
                    if (spans.back()) text += '`';
                }
                if (is("/span") && !spans.empty()) {
                    if (spans.back()) text += '`';
                    spans.pop_back();
                }
                i = end + 1;
            } else if (inner[i] == '&') {
                const std::size_t end = inner.find(';', i);
                const std::string_view name = end == std::string_view::npos ? "" : inner.substr(i + 1, end - i - 1);
                static const std::map<std::string_view, std::string_view> kNamed = {
                    {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00A0"}};
                char32_t code = 0;
                if (auto n = kNamed.find(name); n != kNamed.end()) {
                    text += n->second;
                } else if (name.size() > 1 && name[0] == '#') {
                    const bool hex = name[1] == 'x' || name[1] == 'X';
                    const std::string digits(name.substr(hex ? 2 : 1));
                    char* rest = nullptr;
                    code = static_cast<char32_t>(std::strtoul(digits.c_str(), &rest, hex ? 16 : 10));
                    if (digits.empty() || *rest != '\0' || code == 0 || code > 0x10FFFF) whole = false;
                    else unicode::append(text, code);
                } else {
                    whole = false;
                }
                i = end + 1;
            } else {
                text += inner[i++];
            }
        }
        // A cross-reference's text is made by the tools, and may repeat the
        // word written before it ("See section Section 12.5, ...").
        for (std::size_t at : xrefs) {
            const auto before = unicode::split_white_space(std::string_view(text).substr(0, at));
            const auto after = unicode::split_white_space(std::string_view(text).substr(at));
            if (!before.empty() && !after.empty() && unicode::to_lower(before.back()) == unicode::to_lower(after.front()))
                whole = false;
        }
        if (whole && utf8(text)) out.push_back(shown_white_space(text));
    }
    return out;
}

// A plain text file's paragraphs: lines between blank lines joined as a
// browser joins them; a signature ("-- Name") and a line set out by hand
// (indented) leave it out.
std::vector<std::string> text_paragraphs(std::string_view text) {
    std::vector<std::string> out;
    std::string joined;
    bool prose = true;
    auto flush = [&] {
        if (prose && !joined.empty() && utf8(joined)) out.push_back(shown_white_space(joined));
        joined.clear();
        prose = true;
    };
    for (std::size_t from = 0; from <= text.size();) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(from, end - from);
        from = end + 1;
        const auto trimmed = unicode::trim(line);
        if (trimmed.empty()) {
            flush();
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t' || trimmed.starts_with("--")) prose = false;
        joined += std::string(trimmed) + "\n";
    }
    flush();
    return out;
}

// The translated documentation: each language's man pages (its folder under
// /usr/share/man and the package that fills it), and the FAQ's and the
// history's HTML files and the history's dedications, by the language code
// in their names.
struct ManFolder {
    std::string language, folder, package;
};
const ManFolder kManFolders[] = {
    {"de", "de", "manpages-de"}, {"fr", "fr", "manpages-fr"}, {"ja", "ja", "manpages-ja"},
    {"ru", "ru", "manpages-ru"}, {"pl", "pl", "manpages-pl"}, {"es", "es", "manpages-es"},
    {"it", "it", "manpages-it"}, {"pt", "pt_BR", "manpages-pt-br"}, {"nl", "nl", "manpages-nl"},
    {"cs", "cs", "manpages-cs"}, {"uk", "uk", "manpages-uk"}, {"zh", "zh_CN", "manpages-zh"},
    {"tr", "tr", "manpages-tr"}, {"sv", "sv", "manpages-sv"}, {"da", "da", "manpages-da"},
    {"fi", "fi", "manpages-fi"}, {"hu", "hu", "manpages-hu"}, {"ro", "ro", "manpages-ro"},
    {"vi", "vi", "manpages-vi"}, {"id", "id", "manpages-id"}, {"el", "el", "manpages-el"}};
struct Documents {
    std::string source, language;
    fs::path folder;
    std::string name_part;  // ".de.html"
};
const fs::path kFaq = "/usr/share/doc/debian/FAQ", kHistory = "/usr/share/doc/debian-history";
const Documents kDocuments[] = {
    {"faq", "en", kFaq, ".en.html"},
    {"faq", "de", kFaq / "de", ".de.html"},
    {"faq", "fr", kFaq / "fr", ".fr.html"},
    {"faq", "it", kFaq / "it", ".it.html"},
    {"faq", "zh", kFaq / "zh-cn", ".zh-cn.html"},
    {"history", "en", kHistory / "docs", ".en.html"},
    {"history", "de", kHistory / "docs", ".de.html"},
    {"history", "es", kHistory / "docs", ".es.html"},
    {"history", "fr", kHistory / "docs", ".fr.html"},
    {"history", "it", kHistory / "docs", ".it.html"},
    {"history", "ja", kHistory / "docs", ".ja.html"},
    {"history", "ko", kHistory / "docs", ".ko.html"},
    {"history", "pt", kHistory / "docs", ".pt.html"},
    {"history", "ru", kHistory / "docs", ".ru.html"},
};
// The dedications of releases, one text file per language, in the languages
// an article is written in (the Finnish one is in Latin-1, and Thai ends no
// sentence with a mark).
constexpr std::string_view kDedicationLanguages[] = {"ca", "cs", "da", "de", "es", "fr", "id", "it",
                                                     "ja", "nl", "pt", "ro", "ru", "sk", "sv", "vi"};

// How many man pages of each language are read: spread over all of them,
// up to so many bytes of source (some languages' pages are far longer).
constexpr std::size_t kPagesPerLanguage = 40, kManSourceBytes = 150'000;

TEST(Corpus, DocumentationInEveryLanguageStaysAsWritten) {
    // Each language's paragraphs by source, each paragraph once (the notes
    // every translated page ends with are the same on all of them).
    std::map<std::string, std::map<std::string, std::set<std::string>>> held;

    // The man pages, rendered three languages at a time.
    const testing::TempDir work;
    std::vector<std::vector<std::string>> rendered(std::size(kManFolders));
    std::vector<std::string> trouble(std::size(kManFolders));
    for (const auto& m : kManFolders) {
        const fs::path folder = fs::path("/usr/share/man") / m.folder;
        ASSERT_TRUE(fs::is_directory(fs::path("/usr/share/doc") / m.package) && fs::is_directory(folder))
            << m.package << " is missing: run scripts/install-deps";
    }
    std::atomic<std::size_t> next{0};
    auto render = [&] {
        for (std::size_t k = next++; k < std::size(kManFolders); k = next++) {
            const auto& m = kManFolders[k];
            const fs::path mine = work / m.folder;
            fs::create_directories(mine);
            const auto pages = sample_pages(fs::path("/usr/share/man") / m.folder, kPagesPerLanguage);
            if (pages.empty()) trouble[k] += "\n  no pages";
            rendered[k] = rendered_man_pages(pages, kManSourceBytes, mine, trouble[k]);
        }
    };
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < 3; ++i) workers.emplace_back(render);
    }
    for (std::size_t k = 0; k < std::size(kManFolders); ++k) {
        EXPECT_EQ(trouble[k], "") << kManFolders[k].package << ": run scripts/install-deps";
        for (auto& p : rendered[k]) held[kManFolders[k].language]["man"].insert(std::move(p));
    }

    for (const auto& d : kDocuments) {
        ASSERT_TRUE(fs::is_directory(d.folder)) << d.folder << " is missing: run scripts/install-deps";
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(d.folder)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && !e.is_symlink() && name.ends_with(d.name_part)) files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        EXPECT_FALSE(files.empty()) << d.folder << " has no " << d.name_part << " files: run scripts/install-deps";
        for (const auto& f : files) {
            auto bytes = files::read_bytes(f);
            ASSERT_TRUE(bytes.ok()) << bytes.error();
            for (auto& p : html_paragraphs(*bytes)) held[d.language][d.source].insert(std::move(p));
        }
    }
    for (auto language : kDedicationLanguages) {
        std::size_t found = 0;
        for (const auto& e : fs::directory_iterator(kHistory / "dedication")) {
            const std::string name = e.path().filename().string();
            if (!name.ends_with("." + std::string(language) + ".txt")) continue;
            ++found;
            auto bytes = files::read_bytes(e.path());
            ASSERT_TRUE(bytes.ok()) << bytes.error();
            for (auto& p : text_paragraphs(*bytes)) held[std::string(language)]["dedication"].insert(std::move(p));
        }
        EXPECT_GT(found, 0u) << "no dedication in " << language << ": run scripts/install-deps";
    }

    std::size_t lines = 0;
    std::string counts;
    for (const auto& [language, sources] : held) {
        counts += "\n " + language + ":";
        for (const auto& [source, paragraphs] : sources) {
            std::size_t here = 0;
            for (const auto& p : paragraphs) {
                if (!clean(p, language)) continue;
                ++here;
                // Not read as a presenter's words: the history quotes people
                // in their own words, and a manual names programs ("its name is …").
                const std::string what = changes(p, language, false, true);
                if (!what.empty()) ADD_FAILURE() << language << " " << source << ": " << p << what;
            }
            // A dedication is a few paragraphs; every other source holds enough to say something.
            if (source != "dedication") {
                EXPECT_GE(here, 20u) << language << " " << source << ": too little clean text to say anything";
            }
            counts += " " + source + " " + std::to_string(here);
            lines += here;
        }
    }
    std::cout << lines << " documentation paragraphs in " << held.size() << " languages held:" << counts << "\n";
}

}  // namespace corpus_tests
}  // namespace clipwren::pipeline::checks
