#include "export/html.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <tuple>
#include <vector>

#include "util/links.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/text.hpp"
#include "writing/document.hpp"

namespace clipwren::exports::html {

namespace {

using nlohmann::json;

namespace document = writing::document;

enum class Flavour { html, markdown };

// A text as a Markdown code span: a fence of backticks longer than any run
// inside, a space inside the fence where the text begins or ends with a
// backtick, or with a space at both ends (one of which a reader strips).
// Line breaks become spaces, as a code span shows them anyway.
std::string code_span(std::string_view text) {
    std::string body;
    std::size_t run = 0, longest = 0;
    for (char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
        body += c == '\n' || c == '\r' ? ' ' : c;
    }
    const std::string fence(longest + 1, '`');
    const bool spaces_only = body.find_first_not_of(' ') == std::string::npos;
    const bool pad = !body.empty() && (body.front() == '`' || body.back() == '`' ||
                                       (!spaces_only && body.front() == ' ' && body.back() == ' '));
    return fence + (pad ? " " : "") + body + (pad ? " " : "") + fence;
}

// The marks of a node that the writers honour, in array order: italic, bold,
// code, and links whose target is kept. Others (strike, underline) change
// nothing in the output.
struct Mark {
    std::string type;
    std::string href;
    bool operator==(const Mark&) const = default;
};

std::vector<Mark> honoured_marks(const json& node) {
    std::vector<Mark> out;
    for (const auto& mark : document::list(node, "marks")) {
        std::string type = document::text(mark, "type").value_or("");
        if (type == "italic" || type == "bold" || type == "code") {
            out.push_back({std::move(type), {}});
        } else if (type == "link") {
            auto href = document::attr_text(mark, "href");
            if (href && links::kept_link(*href)) out.push_back({std::move(type), std::move(*href)});
        }
    }
    return out;
}

// Whether two nodes carry the same formatting, whatever the order of their marks.
bool same_marks(std::vector<Mark> a, std::vector<Mark> b) {
    auto key = [](const Mark& m) { return m.type + '\n' + m.href; };
    auto by_key = [&](const Mark& x, const Mark& y) { return key(x) < key(y); };
    std::sort(a.begin(), a.end(), by_key);
    std::sort(b.begin(), b.end(), by_key);
    a.erase(std::unique(a.begin(), a.end()), a.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return a == b;
}

std::string wrap_html(std::string cur, const std::vector<Mark>& marks) {
    for (const auto& m : marks) {
        if (m.type == "italic") cur = "<em>" + cur + "</em>";
        else if (m.type == "bold") cur = "<strong>" + cur + "</strong>";
        else if (m.type == "code") cur = "<code>" + cur + "</code>";
        else if (m.type == "link") cur = "<a href=\"" + escape(m.href) + "\">" + cur + "</a>";
    }
    return cur;
}

// Whether CommonMark lets an emphasis mark stand beside this character
// inside a word: a blank, punctuation, or the start or end of the text (0).
bool frees_emphasis(char32_t c) {
    return c == 0 || unicode::is_white_space(c) || (c < 0x80 && text::is_ascii_punct(static_cast<char>(c))) ||
           unicode::is_punctuation(c);
}

// Whether an emphasis mark beside this character needs free room outside:
// punctuation and symbols of either reading of the rules.
bool needs_room(char32_t c) {
    return (c < 0x80 && text::is_ascii_punct(static_cast<char>(c))) || unicode::is_punctuation(c) ||
           unicode::is_symbol(c);
}

// The part of `text` from `b` to `e` that emphasis can go around, `before`
// and `after` being the characters beside the text: punctuation at an edge
// that touches a letter outside ("pre*\"q\"*post" reads as no emphasis) stays
// outside the marks, and so do blanks.
std::pair<std::size_t, std::size_t> emphasis_core(std::string_view text, std::size_t b, std::size_t e, char32_t before,
                                                  char32_t after) {
    for (bool moved = true; moved && b < e;) {
        moved = false;
        std::size_t i = b;
        char32_t outside = before;
        if (b > 0) {
            std::size_t j = b;
            outside = unicode::prev(text, j);
        }
        const char32_t first = unicode::next(text, i);
        if (needs_room(first) && !frees_emphasis(outside)) {
            b = i;
            moved = true;
        }
        std::size_t k = e;
        const char32_t last = unicode::prev(text, k);
        char32_t next_outside = after;
        if (e < text.size()) {
            std::size_t j = e;
            next_outside = unicode::next(text, j);
        }
        if (k >= b && needs_room(last) && !frees_emphasis(next_outside)) {
            e = k;
            moved = true;
        }
        if (b > e) b = e;
        const std::string_view core = unicode::trim(text.substr(b, e - b));
        if (core.empty()) return {b, b};
        b = static_cast<std::size_t>(core.data() - text.data());
        e = b + core.size();
    }
    return {b, e};
}

// One run of text with one formatting as Markdown, `before` and `after` the
// characters written beside it (0 at a line's start or end). Inside a code
// span nothing is markup and escapes would show, so a code mark holds the
// text itself, innermost; emphasis goes around it and a link outermost.
// Emphasis and links go around the text without its leading and trailing
// blanks (a mark beside a blank is no mark and "* a" begins a list), and an
// empty run carries no marks at all.
std::string markdown_run(std::string_view text, const std::vector<Mark>& marks, char32_t before = 0,
                         char32_t after = 0) {
    auto has = [&](std::string_view type) {
        return std::any_of(marks.begin(), marks.end(), [&](const Mark& m) { return m.type == type; });
    };
    const bool code = has("code");
    const bool link = has("link");
    const bool italic = has("italic"), bold = has("bold");
    std::string_view core = code ? text : unicode::trim(text);
    if (core.empty()) return escape_md(text);
    std::size_t b = static_cast<std::size_t>(core.data() - text.data()), e = b + core.size();
    // Inside a link the brackets stand beside the marks.
    if ((italic || bold) && !code && !link) std::tie(b, e) = emphasis_core(text, b, e, before, after);
    if (b == e) return escape_md(text);
    core = text.substr(b, e - b);
    const std::string lead = escape_md(text.substr(0, b));
    const std::string trail = escape_md(text.substr(e));
    std::string cur = code ? code_span(core) : escape_md(core);
    if (italic) cur = "*" + cur + "*";
    if (bold) cur = "**" + cur + "**";
    for (const auto& m : marks) {
        if (m.type == "link") {
            cur = "[" + cur + "](" + md_destination(m.href) + ")";
            break;
        }
    }
    return lead + cur + trail;
}

std::string render_inline(const json& nodes, Flavour f) {
    std::string out;
    if (!nodes.is_array()) return out;
    // Side by side, nodes of the same formatting are one run, escaped as one
    // text: an address split over two nodes is still seen as an address, and
    // two code spans written apart would touch fence to fence and read as
    // other spans. In Markdown empty nodes write nothing and so part nothing.
    std::vector<std::pair<std::string, std::vector<Mark>>> runs;
    for (const auto& node : nodes) {
        std::string text = document::text(node, "text").value_or("");
        if (text.empty() && f != Flavour::html) continue;
        auto marks = honoured_marks(node);
        if (!runs.empty() && same_marks(marks, runs.back().second)) {
            runs.back().first += text;
            continue;
        }
        runs.emplace_back(std::move(text), std::move(marks));
    }
    if (f == Flavour::html) {
        for (const auto& [text, marks] : runs) out += wrap_html(escape_text(text), marks);
        return out;
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
        // What stands beside the run once written: the text so far, and the
        // next run's first character (a mark's sign when it has marks).
        char32_t before = 0, after = 0;
        if (!out.empty()) {
            std::size_t j = out.size();
            before = unicode::prev(out, j);
        }
        if (r + 1 < runs.size()) {
            std::size_t j = 0;
            after = runs[r + 1].second.empty() ? unicode::next(runs[r + 1].first, j) : U'*';
        }
        if (before == '\n') before = 0;
        if (after == '\n' || after == '\r') after = 0;
        out += markdown_run(runs[r].first, runs[r].second, before, after);
    }
    return guard_line_starts(out);
}

// The text of a list element: each child's inline content, joined by a space.
std::string element_text(const json& element, Flavour f) {
    std::string out;
    bool first = true;
    for (const auto& child : document::content(element)) {
        if (!first) out += ' ';
        first = false;
        out += render_inline(document::content(child), f);
    }
    return out;
}

std::optional<std::string> html_block(const json& node, const std::string& type, const Options& o) {
    if (type == "heading") {
        int level = heading_level(node);
        if (!o.keep_h1 && level == 1) return std::nullopt;
        std::string n = std::to_string(level);
        return "<h" + n + ">" + inline_html(document::content(node)) + "</h" + n + ">";
    }
    if (type == "paragraph") return "<p>" + inline_html(document::content(node)) + "</p>";
    if (type == "bulletList" || type == "orderedList") {
        std::string tag = type == "bulletList" ? "ul" : "ol";
        std::string items;
        for (const auto& el : document::content(node)) items += "<li>" + element_text(el, Flavour::html) + "</li>";
        return "<" + tag + ">" + items + "</" + tag + ">";
    }
    if (type == "blockquote") {
        std::string inner;
        for (const auto& child : document::content(node)) {
            inner += "<p>" + inline_html(document::content(child)) + "</p>";
        }
        return "<blockquote>" + inner + "</blockquote>";
    }
    if (type == "videoFrame") {
        if (!o.image_src) return std::nullopt;
        auto address = o.image_src(document::attr_text(node, "src").value_or(""));
        if (!address) return std::nullopt;
        return "<figure><img src=\"" + escape(*address) + "\" alt=\"" +
               escape(document::attr_text(node, "alt").value_or("")) + "\" loading=\"lazy\" /><figcaption>" +
               escape_text(document::attr_text(node, "caption").value_or("")) + "</figcaption></figure>";
    }
    return std::nullopt;
}

// The text with `prefix` before each of its lines but the first.
std::string continued(std::string_view text, std::string_view prefix) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += prefix;
    }
    return out;
}

// `again`: the block before was a list of the same kind. Its own markers
// ("*" for "-", "1)" for "1.") keep the two lists apart, as a reader joins
// lists of one marker across an empty line.
std::optional<std::string> md_block(const json& node, const std::string& type, const Options& o, bool again) {
    if (type == "heading") {
        int level = heading_level(node);
        if (!o.keep_h1 && level == 1) return std::nullopt;
        // A heading is one line: a line break in its text would end it.
        std::string text = inline_md(document::content(node));
        std::replace(text.begin(), text.end(), '\n', ' ');
        return std::string(static_cast<std::size_t>(level), '#') + " " + text;
    }
    if (type == "paragraph") return inline_md(document::content(node));
    if (type == "bulletList" || type == "orderedList") {
        std::vector<std::string> lines;
        int n = 0;
        for (const auto& el : document::content(node)) {
            ++n;
            std::string marker = type == "bulletList" ? (again ? "*" : "-") : std::to_string(n) + (again ? ")" : ".");
            // Its further lines indented under the marker, so that they stay in the element.
            lines.push_back(marker + " " + continued(element_text(el, Flavour::markdown),
                                                     std::string(marker.size() + 1, ' ')));
        }
        return text::join(lines, "\n");
    }
    if (type == "blockquote") {
        std::vector<std::string> lines;
        for (const auto& child : document::content(node)) {
            lines.push_back("> " + continued(inline_md(document::content(child)), "> "));
        }
        return text::join(lines, "\n");
    }
    if (type == "videoFrame") {
        if (!o.image_src) return std::nullopt;
        auto address = o.image_src(document::attr_text(node, "src").value_or(""));
        if (!address) return std::nullopt;
        // Its brackets escaped like every other mark: the alt text reads as written.
        std::string alt = guard_line_starts(escape_md(document::attr_text(node, "alt").value_or("")));
        std::replace(alt.begin(), alt.end(), '\n', ' ');
        std::string out = "![" + alt + "](" + md_destination(*address) + ")";
        auto caption = document::attr_text(node, "caption");
        if (caption && !caption->empty()) out += "\n" + guard_line_starts(markdown_run(*caption, {{"italic", {}}}));
        return out;
    }
    return std::nullopt;
}

template <class Block>
std::string walk(const json& doc, const Options& o, std::string_view sep, Block block) {
    std::vector<std::string> out;
    for (const auto& node : document::content(doc)) {
        auto type = document::text(node, "type");
        if (!type) continue;
        if (auto b = block(node, *type, o)) out.push_back(std::move(*b));
    }
    return text::join(out, sep);
}

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // WordPress runs a shortcode wherever it sees one, attributes
            // included; as references the brackets read the same and run nothing.
            case '[': out += "&#91;"; break;
            case ']': out += "&#93;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string escape_text(std::string_view text) {
    std::string out = escape(text);
    // WordPress turns an address alone on its line or in its paragraph into
    // an embedded player or page; with its colon as a reference it stays text.
    for (std::size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at)) {
        out.replace(at, 1, "&#58;");
        at += 5;
    }
    return out;
}

std::string escape_md(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            // Raw HTML and entities: as entities, read back as the characters.
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // Markup of the Markdown flavours in use (tables, strike-through)
            // that a backslash does not escape everywhere.
            case '|': out += "&#124;"; break;
            case '~': out += "&#126;"; break;
            // Emphasis, code, links, pictures, headings and escapes themselves.
            case '\\': case '`': case '*': case '_': case '[': case ']': case '#':
            case '{': case '}':
                out += '\\';
                out += c;
                break;
            // Every line break as one line feed; guard_line_starts() follows.
            case '\r':
                out += '\n';
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                break;
            default: out += c;
        }
    }
    return out;
}

std::string guard_line_starts(std::string_view md) {
    std::string out;
    out.reserve(md.size());
    bool line_start = true;
    for (std::size_t i = 0; i < md.size(); ++i) {
        char c = md[i];
        if (c == '\n') {
            // An empty line would end the paragraph (or the list element).
            if (line_start) out += "&#32;";
            out += c;
            line_start = true;
            continue;
        }
        if (!line_start) {
            out += c;
            continue;
        }
        if (c == ' ' || c == '\t') {
            // Indentation would make code or a nested block: kept as text.
            out += c == ' ' ? "&#32;" : "&#9;";
            continue;
        }
        line_start = false;
        if (c == '-' || c == '+') {
            out += '\\';
            out += c;
        } else if (c == '=') {
            out += "&#61;";
        } else if (c >= '0' && c <= '9') {
            // "1." and "1)" begin a numbered list.
            std::size_t end = i;
            while (end < md.size() && md[end] >= '0' && md[end] <= '9') ++end;
            out.append(md.substr(i, end - i));
            if (end < md.size() && (md[end] == '.' || md[end] == ')')) {
                out += '\\';
                out += md[end];
                ++end;
            }
            i = end - 1;
        } else {
            out += c;
        }
    }
    return out;
}

std::string md_destination(std::string_view address) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(address.size());
    for (char ch : address) {
        auto c = static_cast<unsigned char>(ch);
        // What a link destination cannot hold, and the escape character.
        if (c <= 0x20 || c == 0x7F || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

int heading_level(const nlohmann::json& node, int max_level) {
    const json& a = document::attrs(node);
    auto it = a.find("level");
    if (it == a.end() || !it->is_number_integer()) return 2;
    if (it->is_number_unsigned()) {
        auto n = it->get<std::uint64_t>();
        return n == 0 ? 1 : n > static_cast<std::uint64_t>(max_level) ? max_level : static_cast<int>(n);
    }
    auto n = it->get<std::int64_t>();
    if (n < 0) return 2;
    return n == 0 ? 1 : n > max_level ? max_level : static_cast<int>(n);
}

std::string inline_html(const nlohmann::json& nodes) { return render_inline(nodes, Flavour::html); }
std::string inline_md(const nlohmann::json& nodes) { return render_inline(nodes, Flavour::markdown); }

std::string to_html(const nlohmann::json& doc, const Options& options) { return walk(doc, options, "\n", html_block); }
std::string to_markdown(const nlohmann::json& doc, const Options& options) {
    std::string last_list;
    bool alternate = false;
    return walk(doc, options, "\n\n", [&](const json& node, const std::string& type, const Options& o) {
        const bool list = type == "bulletList" || type == "orderedList";
        const bool again = list && type == last_list && !alternate;
        auto block = md_block(node, type, o, again);
        if (block) {
            alternate = list && type == last_list ? !alternate : false;
            last_list = list ? type : std::string();
        }
        return block;
    });
}

namespace {

// The named references whose character is a letter or a digit are the
// only ones that count; a site writes others (punctuation) as it likes.
char32_t named_reference(std::string_view name) {
    static constexpr std::pair<std::string_view, char32_t> kNames[] = {
        {"Agrave", 0xC0}, {"Aacute", 0xC1}, {"Acirc", 0xC2}, {"Atilde", 0xC3}, {"Auml", 0xC4}, {"Aring", 0xC5},
        {"AElig", 0xC6}, {"Ccedil", 0xC7}, {"Egrave", 0xC8}, {"Eacute", 0xC9}, {"Ecirc", 0xCA}, {"Euml", 0xCB},
        {"Igrave", 0xCC}, {"Iacute", 0xCD}, {"Icirc", 0xCE}, {"Iuml", 0xCF}, {"ETH", 0xD0}, {"Ntilde", 0xD1},
        {"Ograve", 0xD2}, {"Oacute", 0xD3}, {"Ocirc", 0xD4}, {"Otilde", 0xD5}, {"Ouml", 0xD6}, {"Oslash", 0xD8},
        {"Ugrave", 0xD9}, {"Uacute", 0xDA}, {"Ucirc", 0xDB}, {"Uuml", 0xDC}, {"Yacute", 0xDD}, {"THORN", 0xDE},
        {"szlig", 0xDF}, {"agrave", 0xE0}, {"aacute", 0xE1}, {"acirc", 0xE2}, {"atilde", 0xE3}, {"auml", 0xE4},
        {"aring", 0xE5}, {"aelig", 0xE6}, {"ccedil", 0xE7}, {"egrave", 0xE8}, {"eacute", 0xE9}, {"ecirc", 0xEA},
        {"euml", 0xEB}, {"igrave", 0xEC}, {"iacute", 0xED}, {"icirc", 0xEE}, {"iuml", 0xEF}, {"eth", 0xF0},
        {"ntilde", 0xF1}, {"ograve", 0xF2}, {"oacute", 0xF3}, {"ocirc", 0xF4}, {"otilde", 0xF5}, {"ouml", 0xF6},
        {"oslash", 0xF8}, {"ugrave", 0xF9}, {"uacute", 0xFA}, {"ucirc", 0xFB}, {"uuml", 0xFC}, {"yacute", 0xFD},
        {"thorn", 0xFE}, {"yuml", 0xFF}, {"sup1", 0xB9}, {"sup2", 0xB2}, {"sup3", 0xB3}, {"ordf", 0xAA},
        {"ordm", 0xBA}, {"micro", 0xB5}, {"frac14", 0xBC}, {"frac12", 0xBD}, {"frac34", 0xBE},
    };
    for (const auto& [n, c] : kNames) {
        if (n == name) return c;
    }
    return 0;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The references of a text replaced once: each by its character, or by
// nothing when it names none (an unknown name, a code point out of range).
// `changed` tells whether any was there.
std::string decode_references_once(std::string_view s, bool& changed) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        const std::size_t end = s.find(';', i + 1);
        const std::string_view body = end == std::string_view::npos ? std::string_view() : s.substr(i + 1, end - i - 1);
        bool numeric = body.size() > 1 && body[0] == '#';
        const bool hex = numeric && (body[1] == 'x' || body[1] == 'X');
        const std::string_view digits = numeric ? body.substr(hex ? 2 : 1) : body;
        bool plain = !digits.empty() && digits.size() <= 16;
        for (char d : digits) {
            const bool ok = numeric ? (hex ? std::isxdigit(static_cast<unsigned char>(d)) != 0 : (d >= '0' && d <= '9'))
                                    : is_ascii_alnum(d);
            if (!ok) plain = false;
        }
        if (!plain) {
            out += s[i++];
            continue;
        }
        changed = true;
        char32_t c = 0;
        if (numeric) {
            unsigned long long value = 0;
            for (char d : digits) {
                value = value * (hex ? 16 : 10) + static_cast<unsigned long long>(
                                                      d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
                if (value > 0x10FFFF) break;
            }
            if (value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) c = static_cast<char32_t>(value);
        } else if (digits == "amp") {
            c = '&';
        } else if (digits == "lt") {
            c = '<';
        } else if (digits == "gt") {
            c = '>';
        } else if (digits == "quot") {
            c = '"';
        } else if (digits == "apos") {
            c = '\'';
        } else if (digits == "nbsp") {
            c = 0xA0;
        } else {
            c = named_reference(digits);
        }
        if (c != 0) unicode::append(out, c);
        i = end + 1;
    }
    return out;
}

}  // namespace

std::string visible_letters(std::string_view html) {
    // Markup first, so that a "<" written as a reference stays text.
    std::string text;
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] == '<') {
            // A comment ends at "-->", any other tag at its ">".
            const bool comment = html.substr(i, 4) == "<!--";
            const std::size_t end = comment ? html.find("-->", i + 4) : html.find('>', i + 1);
            if (end == std::string_view::npos) break;
            i = end + (comment ? 3 : 1);
            continue;
        }
        text += html[i++];
    }
    // Then every reference, also those a filter wrote as escaped text
    // ("&amp;#91;" for "&#91;"), until none is left.
    for (int round = 0; round < 8; ++round) {
        bool changed = false;
        text = decode_references_once(text, changed);
        if (!changed) break;
    }
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = unicode::next(text, at);
        if (unicode::is_alnum(c)) unicode::append(out, c);
    }
    return out;
}

}  // namespace clipwren::exports::html
