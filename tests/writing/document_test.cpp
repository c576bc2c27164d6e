// The reader of the editor document: a member that is missing or of another
// type reads as empty, whatever the node is.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "writing/document.hpp"

namespace clipwren::writing::document {
namespace {

using nlohmann::json;

TEST(EditorDocument, MissingOrOtherTypedMembersReadAsEmpty) {
    const json nodes[] = {json(nullptr), json::array({1, 2}), json("text"), json::object(),
                          json{{"content", "x"}, {"marks", {{"type", "bold"}}}, {"attrs", {1}}, {"text", 5},
                               {"type", nullptr}}};
    for (const json& node : nodes) {
        EXPECT_EQ(content(node), json::array()) << node;
        EXPECT_EQ(list(node, "marks"), json::array()) << node;
        EXPECT_EQ(attrs(node), json::object()) << node;
        EXPECT_EQ(text(node, "text"), std::nullopt) << node;
        EXPECT_EQ(text(node, "type"), std::nullopt) << node;
        EXPECT_EQ(attr_text(node, "src"), std::nullopt) << node;
    }
    const json odd_attrs{{"attrs", {{"src", 3}, {"alt", nullptr}}}};
    EXPECT_EQ(attr_text(odd_attrs, "src"), std::nullopt);
    EXPECT_EQ(attr_text(odd_attrs, "alt"), std::nullopt);
}

TEST(EditorDocument, MembersOfTheirTypeAreRead) {
    const json node = json::parse(R"({"type":"videoFrame","text":"","attrs":{"src":"frames/a.jpg","alt":""},
        "content":[{"type":"text","text":"Hi"}],"marks":[{"type":"bold"}]})");
    EXPECT_EQ(text(node, "type"), "videoFrame");
    EXPECT_EQ(text(node, "text"), "");  // an empty text is a text, not a missing one
    EXPECT_EQ(attr_text(node, "src"), "frames/a.jpg");
    EXPECT_EQ(attr_text(node, "alt"), "");
    EXPECT_EQ(attr_text(node, "caption"), std::nullopt);
    EXPECT_EQ(attrs(node).size(), 2u);
    EXPECT_EQ(text(content(node)[0], "text"), "Hi");
    EXPECT_EQ(list(node, "marks").size(), 1u);
}

}  // namespace
}  // namespace clipwren::writing::document
