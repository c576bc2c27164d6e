#include "export/html.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace clipwren::exports::html {

namespace {

using nlohmann::json;

const json& empty_array() {
    static const json a = json::array();
    return a;
}

const json& empty_object() {
    static const json o = json::object();
    return o;
}

// A member that is missing or of another type reads as empty.
const json& member_array(const json& node, const char* key) {
    if (!node.is_object()) return empty_array();
    auto it = node.find(key);
    return it != node.end() && it->is_array() ? *it : empty_array();
}

const json& attrs(const json& node) {
    if (!node.is_object()) return empty_object();
    auto it = node.find("attrs");
    return it != node.end() && it->is_object() ? *it : empty_object();
}

std::string member_string(const json& node, const char* key) {
    if (!node.is_object()) return {};
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> attr_string(const json& node, const char* key) {
    const json& a = attrs(node);
    auto it = a.find(key);
    if (it == a.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

enum class Flavour { html, markdown };

std::string render_inline(const json& nodes, Flavour f) {
    std::string out;
    if (!nodes.is_array()) return out;
    for (const auto& node : nodes) {
        std::string text = member_string(node, "text");
        std::string cur = f == Flavour::html ? escape(text) : std::move(text);
        for (const auto& mark : member_array(node, "marks")) {
            std::string type = member_string(mark, "type");
            if (type == "italic") {
                cur = f == Flavour::html ? "<em>" + cur + "</em>" : "*" + cur + "*";
            } else if (type == "bold") {
                cur = f == Flavour::html ? "<strong>" + cur + "</strong>" : "**" + cur + "**";
            } else if (type == "code") {
                cur = f == Flavour::html ? "<code>" + cur + "</code>" : "`" + cur + "`";
            } else if (type == "link") {
                auto href = attr_string(mark, "href");
                if (!href || !is_web_address(*href)) continue;
                cur = f == Flavour::html ? "<a href=\"" + escape(*href) + "\">" + cur + "</a>"
                                         : "[" + cur + "](" + *href + ")";
            }
        }
        out += cur;
    }
    return out;
}

// The text of a list element: each child's inline content, joined by a space.
std::string element_text(const json& element, Flavour f) {
    std::string out;
    bool first = true;
    for (const auto& child : member_array(element, "content")) {
        if (!first) out += ' ';
        first = false;
        out += render_inline(member_array(child, "content"), f);
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

std::optional<std::string> html_block(const json& node, const std::string& type, const Options& o) {
    if (type == "heading") {
        int level = heading_level(node);
        if (!o.keep_h1 && level == 1) return std::nullopt;
        std::string n = std::to_string(level);
        return "<h" + n + ">" + inline_html(member_array(node, "content")) + "</h" + n + ">";
    }
    if (type == "paragraph") return "<p>" + inline_html(member_array(node, "content")) + "</p>";
    if (type == "bulletList" || type == "orderedList") {
        std::string tag = type == "bulletList" ? "ul" : "ol";
        std::string items;
        for (const auto& el : member_array(node, "content")) items += "<li>" + element_text(el, Flavour::html) + "</li>";
        return "<" + tag + ">" + items + "</" + tag + ">";
    }
    if (type == "blockquote") {
        std::string inner;
        for (const auto& child : member_array(node, "content")) {
            inner += "<p>" + inline_html(member_array(child, "content")) + "</p>";
        }
        return "<blockquote>" + inner + "</blockquote>";
    }
    if (type == "videoFrame") {
        if (!o.image_src) return std::nullopt;
        auto address = o.image_src(attr_string(node, "src").value_or(""));
        if (!address) return std::nullopt;
        return "<figure><img src=\"" + escape(*address) + "\" alt=\"" + escape(attr_string(node, "alt").value_or("")) +
               "\" loading=\"lazy\" /><figcaption>" + escape(attr_string(node, "caption").value_or("")) +
               "</figcaption></figure>";
    }
    return std::nullopt;
}

std::optional<std::string> md_block(const json& node, const std::string& type, const Options& o) {
    if (type == "heading") {
        int level = heading_level(node);
        if (!o.keep_h1 && level == 1) return std::nullopt;
        return std::string(static_cast<std::size_t>(level), '#') + " " + inline_md(member_array(node, "content"));
    }
    if (type == "paragraph") return inline_md(member_array(node, "content"));
    if (type == "bulletList" || type == "orderedList") {
        std::vector<std::string> lines;
        int n = 0;
        for (const auto& el : member_array(node, "content")) {
            ++n;
            std::string marker = type == "bulletList" ? "-" : std::to_string(n) + ".";
            lines.push_back(marker + " " + element_text(el, Flavour::markdown));
        }
        return join(lines, "\n");
    }
    if (type == "blockquote") {
        std::vector<std::string> lines;
        for (const auto& child : member_array(node, "content")) {
            lines.push_back("> " + inline_md(member_array(child, "content")));
        }
        return join(lines, "\n");
    }
    if (type == "videoFrame") {
        if (!o.image_src) return std::nullopt;
        auto address = o.image_src(attr_string(node, "src").value_or(""));
        if (!address) return std::nullopt;
        std::string alt;
        for (char c : attr_string(node, "alt").value_or("")) {
            if (c != '[' && c != ']') alt += c;
        }
        std::string out = "![" + alt + "](" + *address + ")";
        auto caption = attr_string(node, "caption");
        if (caption && !caption->empty()) out += "\n*" + *caption + "*";
        return out;
    }
    return std::nullopt;
}

template <class Block>
std::string walk(const json& doc, const Options& o, std::string_view sep, Block block) {
    std::vector<std::string> out;
    for (const auto& node : member_array(doc, "content")) {
        if (!node.is_object()) continue;
        auto t = node.find("type");
        if (t == node.end() || !t->is_string()) continue;
        if (auto b = block(node, t->get<std::string>(), o)) out.push_back(std::move(*b));
    }
    return join(out, sep);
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
            default: out += c;
        }
    }
    return out;
}

bool is_web_address(std::string_view href) { return href.starts_with("http://") || href.starts_with("https://"); }

int heading_level(const nlohmann::json& node, int max_level) {
    const json& a = attrs(node);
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
    return walk(doc, options, "\n\n", md_block);
}

}  // namespace clipwren::exports::html
