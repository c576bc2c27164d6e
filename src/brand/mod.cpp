/*
 * Turns brand voices into bounded records, prompt text and JSON, and checks a text against a list
 * of avoided words. Stored JSON enters through BrandVoices::from_text, which reads the list with
 * one field table and each voice in it with another; to_json writes the same keys back. Limits are
 * applied by cleaned() alone, so render() and the readers take the fields as they find them.
 * split_list parses both word lists, and the items that avoided() gets from it are in the form
 * avoided_in and avoid_reason take.
 */
#include "brand/mod.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "util/unicode.hpp"

namespace clipwren::brand {

namespace {

// Trimming comes first, so leading white space does not use up the limit. The result is an owned
// copy, independent of the field it was cut from.
std::string cut(std::string_view s, std::size_t n) { return std::string(unicode::take_chars(unicode::trim(s), n)); }

}  // namespace

// Works on a copy and leaves this voice unchanged. The id passes through as it is, since
// brand::save decides what a blank one means.
AppResult<BrandVoice> BrandVoice::cleaned() const {
    BrandVoice v = *this;
    v.name = cut(name, 60);
    // Tested after the trim, so a name made only of white space is refused too.
    if (v.name.empty()) return AppError::invalid_input("Give the brand voice a name.");
    v.about = cut(about, 1500);
    v.use_words = cut(use_words, 600);
    v.avoid_words = cut(avoid_words, 600);
    v.sample = cut(sample, 6000);
    // Blank tones are skipped before the count: of ten entries with two blank, all eight others
    // are kept. Beyond eight, the rest are dropped without an error.
    v.tone.clear();
    for (const auto& t : tone) {
        std::string e = cut(t, 30);
        if (e.empty()) continue;
        v.tone.push_back(std::move(e));
        if (v.tone.size() == 8) break;
    }
    // " We " becomes "we", while an unknown value such as "they" becomes empty instead of failing
    // the save. render() then leaves out the point of view.
    std::string p = unicode::to_lower(unicode::trim(perspective));
    v.perspective = (p == "we" || p == "you" || p == "i") ? p : std::string();
    // Looks at the cut fields, so white space alone does not count as a description. A perspective
    // alone is not enough either.
    if (v.about.empty() && v.tone.empty() && v.sample.empty() && v.use_words.empty() && v.avoid_words.empty()) {
        return AppError::invalid_input(
            "Describe the voice: add a tone, a description, words to use or avoid, or a writing sample.");
    }
    return v;
}

// Builds one entry per filled field and joins them with line breaks; only the name line is
// unconditional. The perspective is compared exactly, so it must already be in the lower-case form
// that cleaned() gives.
std::string BrandVoice::render() const {
    std::vector<std::string> lines;
    lines.push_back("Brand voice: " + name);
    if (!about.empty()) lines.push_back("About the brand and its readers: " + about);
    auto join = [](const std::vector<std::string>& items, std::string_view sep) {
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += sep;
            out += items[i];
        }
        return out;
    };
    if (!tone.empty()) lines.push_back("Tone: " + join(tone, ", ") + ".");
    if (perspective == "i") {
        lines.push_back(
            "Point of view: write in the first person singular (\"I\", \"my\") as the author, and address the "
            "reader as \"you\".");
    } else if (perspective == "we") {
        lines.push_back(
            "Point of view: write as the brand, in the first person plural (\"we\", \"our\"), and address the "
            "reader as \"you\".");
    } else if (perspective == "you") {
        lines.push_back(
            "Point of view: speak to the reader as \"you\" and do not talk about the brand in the first person.");
    }
    // The test is on the split items, not the raw text, so a field holding only separators such as
    // ", ;" adds no line.
    if (auto use = split_list(use_words); !use.empty()) {
        lines.push_back("Words and phrases the brand likes to use, where they fit naturally: " + join(use, "; ") + ".");
    }
    if (auto avoid = split_list(avoid_words); !avoid.empty()) {
        lines.push_back("Never use these words or phrases, in any form: " + join(avoid, "; ") + ".");
    }
    // The triple quotes stand on lines of their own to mark where the sample starts and ends.
    if (!sample.empty()) {
        lines.push_back(
            "Writing sample. Imitate its voice, sentence rhythm and vocabulary. Never copy its content, facts or "
            "wording:\n\"\"\"\n" +
            sample + "\n\"\"\"");
    }
    return join(lines, "\n");
}

std::vector<std::string> BrandVoice::avoided() const { return split_list(avoid_words); }

// The keys must stay in step with kVoiceFields, or a stored voice would not read back.
// ordered_json keeps them in the order they are set here.
nlohmann::ordered_json BrandVoice::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["name"] = name;
    j["about"] = about;
    j["tone"] = tone;
    j["perspective"] = perspective;
    j["use_words"] = use_words;
    j["avoid_words"] = avoid_words;
    j["sample"] = sample;
    return j;
}

nlohmann::ordered_json BrandVoices::to_json() const {
    nlohmann::ordered_json j;
    // Set to an array before the loop so that an empty list is written as [] and not null, which
    // the "voices" reader would refuse.
    j["voices"] = nlohmann::ordered_json::array();
    for (const auto& v : voices) j["voices"].push_back(v.to_json());
    j["default_id"] = default_id ? nlohmann::ordered_json(*default_id) : nlohmann::ordered_json(nullptr);
    return j;
}

std::string BrandVoices::to_text() const { return json::dump(to_json()); }

namespace {

using VoiceField = json::Field<BrandVoice>;
using json::Reader;
using json::Value;
using Status = Result<void, json::Error>;

// With the member as a template argument, every plain text field shares this one body and still
// gets its own function for the table.
template <std::string BrandVoice::*M>
Status read_text_field(const Reader& r, const Value& v, BrandVoice& out) {
    CW_TRY_ASSIGN(out.*M, json::read_string(r, v));
    return ok_v;
}

constexpr VoiceField kVoiceFields[] = {
    {{"id", true, true}, read_text_field<&BrandVoice::id>},
    {{"name", true, true}, read_text_field<&BrandVoice::name>},
    {{"about", false, false}, read_text_field<&BrandVoice::about>},
    {{"tone", false, false},
     [](const Reader& r, const Value& v, BrandVoice& out) -> Status {
         CW_TRY_ASSIGN(out.tone, json::read_string_list(r, v));
         return ok_v;
     }},
    {{"perspective", false, false}, read_text_field<&BrandVoice::perspective>},
    {{"use_words", false, false}, read_text_field<&BrandVoice::use_words>},
    {{"avoid_words", false, false}, read_text_field<&BrandVoice::avoid_words>},
    {{"sample", false, false}, read_text_field<&BrandVoice::sample>},
};

constexpr json::Field<BrandVoices> kVoicesFields[] = {
    {{"voices", true, true},
     [](const Reader& r, const Value& v, BrandVoices& out) -> Status {
         if (!v.is_array()) return err(r.fail(v, json::invalid_type(v, "a sequence")));
         out.voices.clear();
         for (const auto& item : v.items()) {
             // The first voice that cannot be read ends the whole read, so a damaged record does
             // not come back as a shorter list.
             CW_TRY_ASSIGN(auto voice, read_voice(r, item));
             out.voices.push_back(std::move(voice));
         }
         return ok_v;
     }},
    {{"default_id", false, false},
     [](const Reader& r, const Value& v, BrandVoices& out) -> Status {
         CW_TRY_ASSIGN(out.default_id, json::read_optional<std::string>(r, v, json::read_string));
         return ok_v;
     }},
};

}  // namespace

// Reads the fields only; limits and required content are checked later by cleaned(). It serves
// stored lists as well as a voice sent by a command.
json::JsonResult<BrandVoice> read_voice(const json::Reader& r, const json::Value& v) {
    BrandVoice out;
    CW_TRY(json::read_record<BrandVoice>(r, v, "BrandVoice", kVoiceFields, out));
    return out;
}

json::JsonResult<BrandVoices> read_voices(const json::Reader& r, const json::Value& v) {
    BrandVoices out;
    CW_TRY(json::read_record<BrandVoices>(r, v, "BrandVoices", kVoicesFields, out));
    return out;
}

json::JsonResult<BrandVoices> BrandVoices::from_text(std::string_view text) {
    return json::read_text<BrandVoices>(text, read_voices);
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs one step past the last byte so that the end of the text closes the final item like a
    // separator. The size test must come first, as it guards text[i].
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != ',' && text[i] != ';') continue;
        // Trimmed again after the quotes go, so `" synergy ", leverage` gives "synergy" and
        // "leverage". Quotes do not protect a separator: `"a, b"` gives "a" and "b".
        std::string_view piece = unicode::trim(text.substr(start, i - start));
        while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
        piece = unicode::trim(piece);
        if (!piece.empty()) out.emplace_back(piece);
        start = i + 1;
    }
    return out;
}

namespace {

// Apostrophes and hyphens belong to words, so "art" is not found inside "state-of-the-art".
bool is_word_char(char32_t c) { return c == '\'' || c == '-' || unicode::is_alnum(c); }

}  // namespace

std::vector<std::string> avoided_in(const std::vector<std::string>& never_use, std::string_view text) {
    std::vector<std::string> found;
    if (never_use.empty()) return found;
    // Punctuation becomes space, so only whole words and phrases match.
    std::string lower = unicode::to_lower(text);
    std::string cleaned;
    cleaned.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size();) {
        // next() moves i past the character, so the bytes from at to i are exactly that character
        // and are copied whole.
        std::size_t at = i;
        char32_t c = unicode::next(lower, i);
        if (is_word_char(c) || unicode::is_white_space(c)) {
            cleaned.append(lower, at, i - at);
        } else {
            cleaned += ' ';
        }
    }
    // The spaces at both ends let the first and last words match like the others. "Leverage now"
    // becomes " leverage now ", where " leverage " is found but " lever " is not.
    std::string padded = " " + unicode::collapse_white_space(cleaned) + " ";
    for (const auto& entry : never_use) {
        std::string e = unicode::collapse_white_space(unicode::to_lower(entry));
        if (e.empty()) continue;
        if (padded.find(" " + e + " ") != std::string::npos) found.push_back(entry);
    }
    return found;
}

// An empty result means the text needs no rewrite. Otherwise the entries are named in list order,
// with the spelling the user gave them.
std::optional<std::string> avoid_reason(const std::vector<std::string>& never_use, std::string_view text) {
    auto found = avoided_in(never_use, text);
    if (found.empty()) return std::nullopt;
    std::string list;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i > 0) list += ", ";
        list += found[i];
    }
    return "these words are on the brand's never-use list, so rewrite without them: " + list;
}


}  // namespace clipwren::brand
