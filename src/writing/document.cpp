#include "writing/document.hpp"

#include <nlohmann/json.hpp>

#include "util/unicode.hpp"

namespace clipwren::writing::document {

using nlohmann::json;

namespace {

const json* member(const json& node, std::string_view key) {
    if (!node.is_object()) return nullptr;
    auto it = node.find(key);
    return it == node.end() ? nullptr : &*it;
}

}  // namespace

const json& list(const json& node, std::string_view key) {
    static const json empty = json::array();
    const json* m = member(node, key);
    return m && m->is_array() ? *m : empty;
}

const json& content(const json& node) { return list(node, "content"); }

const json& attrs(const json& node) {
    static const json empty = json::object();
    const json* m = member(node, "attrs");
    return m && m->is_object() ? *m : empty;
}

std::optional<std::string> text(const json& node, std::string_view key) {
    const json* m = member(node, key);
    if (!m || !m->is_string()) return std::nullopt;
    // Every reader of the document (the copies, the exports, publishing) sees
    // article text without control characters, also in documents stored before.
    return unicode::without_controls(m->get_ref<const std::string&>());
}

std::optional<std::string> attr_text(const json& node, std::string_view key) { return text(attrs(node), key); }

}  // namespace clipwren::writing::document
