// Clean published text in several languages passes the rules that only
// tidy (typography, doubled words, meta brackets, list markers) unchanged.
// The text is the fortune collections that scripts/install-deps installs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
    const char last = t.back();
    if (last != '.' && last != '!' && last != '?') return false;
    for (const auto& s : ground::split_sentences(t, language)) {
        std::size_t i = 0;
        if (!unicode::is_upper(unicode::next(s, i))) return false;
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

TEST(Corpus, CleanTextStaysAsWritten) {
    std::size_t lines = 0, languages = 0;
    for (const auto& c : collections()) {
        std::size_t here = 0, changed = 0;
        const ground::Subject subject{c.language, "", ""};
        for (const auto& file : c.files) {
            ASSERT_TRUE(fs::exists(file)) << file << " is missing: run scripts/install-deps";
            for (const auto& p : paragraphs(file)) {
                if (!clean(p, c.language)) continue;
                ++here;
                const std::string typed = proofread::typography(p, c.language);
                const std::string meta = ground::strip_meta(p, subject);
                const std::string item = ground::without_number(p);
                if (typed == p && meta == p && item == p) continue;
                ++changed;
                ADD_FAILURE() << c.language << " " << file.filename() << ": " << p << "\n typography: " << typed
                              << "\n meta: " << meta << "\n list marker: " << item;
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
