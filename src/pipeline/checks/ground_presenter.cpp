// The presenter rule's gentler half: a statement the model only credits to
// the presenter ("According to Dana, …", "…, Dana says.") keeps its
// statement and loses the credit; what still names the presenter goes whole.
#include <algorithm>
#include <regex>

#include "pipeline/checks/ground.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks::ground {

namespace {

// Verbs of reporting, as the attributions use them.
constexpr std::string_view kVerbs =
    "says|said|explains|explained|notes|noted|adds|added|points out|pointed out|mentions|mentioned|claims|claimed|"
    "puts it|put it|shows|showed|demonstrates|demonstrated|argues|argued|reports|reported|confirms|confirmed|"
    "stresses|stressed|admits|admitted|warns|warned|finds|found|thinks|thought|feels|felt|believes|believed";

// Puts a backslash before each character with a meaning in a regex, so a name matches only as
// written: "St. John" becomes "St\. John". Left bare, the dot would match any character, and an
// open bracket would make std::regex throw.
std::string escaped(std::string_view word) {
    std::string out;
    for (char c : word) {
        if (std::string_view("\\^$.|?*+()[]{}-/").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

struct Rules {
    std::regex leading, middle, trailing;
};

// Builds the patterns from one shared description of who is credited. Names match case for case.
Rules rules_for(const std::vector<std::string>& names) {
    std::string who = "[Tt]he (?:presenter|reviewer|speaker)";
    std::string any;
    for (const auto& n : names) {
        // An empty name would become an alternative that matches no characters, so a bare verb
        // could pass for a credit.
        if (n.empty()) continue;
        any += (any.empty() ? "" : "|") + escaped(n);
    }
    // Up to three names may stand together, joined by a space or hyphen: "Dana" and "Reed" also
    // cover "Dana Reed" and "Dana-Reed". With no names, only the role phrases count.
    if (!any.empty()) who = "(?:" + who + "|(?:" + any + ")(?:[ -](?:" + any + ")){0,2})";
    else who = "(?:" + who + ")";
    const std::string verb = "(?:" + std::string(kVerbs) + ")";
    const std::string credit = "(?:according to " + who + "|as " + who + " " + verb + "|" + who + " " + verb + ")";
    // At the start, a name and verb need "that" or a colon after them, so "Dana shows the menu"
    // keeps its subject. The trailing pattern holds the only capture group, the closing marks.
    return Rules{
        std::regex("^\\s*(?:[Aa]ccording to " + who + "\\s*,|[Aa]s " + who + " " + verb + "\\s*,|[Ii]n " + who +
                   "'s (?:words|view|opinion|tests?|testing)\\s*,|" + who + " " + verb + "(?: that|:))\\s*"),
        std::regex("\\s*,\\s*" + credit + "\\s*,\\s*"),
        std::regex("\\s*,\\s*(?:" + credit + "|" + verb + " " + who + ")\\s*([.!?]*)\\s*$"),
    };
}

// Only ASCII letters change; the first byte of a longer UTF-8 character is left alone.
std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

}  // namespace

std::string strip_attributions(std::string_view text, const std::vector<std::string>& names, const Subject& subject) {
    const Rules r = rules_for(names);
    bool changed = false;
    std::string out;
    for (const auto& sentence : split_sentences(text, subject.language)) {
        std::string s = sentence;
        std::smatch m;
        // The pattern is anchored, so the match length is where the statement begins. A sentence
        // that is all credit stays as it is.
        if (std::regex_search(s, m, r.leading) && static_cast<std::size_t>(m.length(0)) < s.size())
            s = capitalised(s.substr(static_cast<std::size_t>(m.length(0))));
        s = std::regex_replace(s, r.middle, " ");
        // "It lasts a day, Dana says." becomes "It lasts a day" plus the captured full stop.
        if (std::regex_search(s, m, r.trailing) && m.position(0) > 0) {
            s = s.substr(0, static_cast<std::size_t>(m.position(0))) + m[1].str();
        }
        changed = changed || s != sentence;
        append_sentence(out, s);
    }
    // Untouched text goes back as given, so splitting and joining cannot alter its spacing.
    return changed ? out : std::string(text);
}

std::string without_presenter(std::string_view text, const std::vector<std::string>& names, const Subject& subject) {
    return strip_presenter(strip_attributions(text, names, subject), names, subject);
}

std::string heading_without_presenter(std::string_view heading, const std::vector<std::string>& names,
                                      const Subject& subject) {
    if (names.empty()) return std::string(heading);
    std::string h = strip_attributions(heading, names, subject);
    // A heading cannot go: the name leaves it, with its possessive. The
    // presenter phrases stay, as "the speaker" may be what a review is of.
    auto is_name = [&](std::string_view word) {
        std::string_view bare = trim_alnum(word);
        for (std::string_view s : {"'s", "\u2019s"})
            if (bare.ends_with(s)) bare.remove_suffix(s.size());
        bare = trim_alnum(bare);
        // Words are compared one at a time, so a name that holds a space never matches here.
        return std::find(names.begin(), names.end(), std::string(bare)) != names.end();
    };
    std::string out;
    bool named = false;
    for (const auto& word : unicode::split_white_space(h)) {
        if (is_name(word)) {
            named = true;
            continue;
        }
        if (!out.empty()) out += ' ';
        out += word;
    }
    if (!named) return h;
    while (!out.empty() && std::string_view(":-,;").find(out.front()) != std::string_view::npos) out.erase(0, 1);
    while (!out.empty() && std::string_view(":-,;").find(out.back()) != std::string_view::npos) out.pop_back();
    // Trimmed once more because "Review - Dana" leaves a space after its dash is removed. A
    // heading that was only the name comes back empty.
    return capitalised(std::string(unicode::trim(out)));
}

}  // namespace clipwren::pipeline::checks::ground
