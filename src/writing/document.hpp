#pragma once
// Reading the editor document: nodes with "type", "content", "attrs", "text"
// and "marks". A member that is missing or of another type reads as empty.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace clipwren::writing::document {

// A list member ("content", "marks"); an empty list otherwise.
const nlohmann::json& list(const nlohmann::json& node, std::string_view key);
// The node's children: its "content" list.
const nlohmann::json& content(const nlohmann::json& node);
// The node's "attrs" object; an empty object otherwise.
const nlohmann::json& attrs(const nlohmann::json& node);
// A text member ("type", "text"), without control characters other than
// tab and line breaks; none otherwise.
std::optional<std::string> text(const nlohmann::json& node, std::string_view key);
// A text member of the node's "attrs" ("src", "alt", "caption", "href").
std::optional<std::string> attr_text(const nlohmann::json& node, std::string_view key);

}  // namespace clipwren::writing::document
