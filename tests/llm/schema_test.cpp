// The reply schemas and the validator, checked against Debian's jsonschema.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>

#include "llm/oracle.hpp"
#include "pipeline/llm.hpp"
#include "support/paths.hpp"
#include "writing/schema.hpp"

namespace clipwren::testing {
namespace {

using nlohmann::json;
namespace ws = writing::schema;

// The keys are the name lines of the fixture file. Where a builder takes arguments they are part
// of the name, so changing an argument here means changing that name and its text in the fixture
// too.
std::map<std::string, json> all_schemas() {
    return {
        {"topics_schema", ws::topics_schema()},
        {"outline_schema", ws::outline_schema()},
        {"frame_pick_schema(f00001000,f00002000)", ws::frame_pick_schema({"f00001000", "f00002000"})},
        {"section_schema_bounded(f1,6)", ws::section_schema_bounded({"f1"}, 6)},
        {"fast_article_schema", ws::fast_article_schema()},
        {"intro_conclusion_schema", ws::intro_conclusion_schema()},
        {"facts_schema", ws::facts_schema()},
        {"picks_schema", ws::picks_schema()},
        {"verdicts_schema", ws::verdicts_schema()},
        {"grounding_schema", ws::grounding_schema()},
        {"extras_schema", ws::extras_schema()},
        {"faq_schema", ws::faq_schema()},
        {"proofread_schema", ws::proofread_schema()},
        {"quote_check_schema", ws::quote_check_schema()},
        {"transcript_fix_schema", ws::transcript_fix_schema()},
        {"frame_description_schema", ws::frame_description_schema()},
        {"frame_regions_schema", ws::frame_regions_schema()},
        {"price_read_schema", ws::price_read_schema()},
        {"keyword_schema", ws::keyword_schema()},
    };
}

// The fixture holds a heading line and then pairs of lines, a name followed by the schema as
// compact JSON text. Texts are compared rather than parsed values, so a change from 1 to 1.0,
// which json equality would let through, also fails here.
TEST(ReplySchemas, WrittenFormsAreExactlyTheReviewedOnes) {
    std::ifstream in(fixtures_dir() / "reply_schemas.txt");
    std::map<std::string, std::string> expected;
    std::string name, text;
    std::getline(in, name);  // the heading line
    while (std::getline(in, name) && std::getline(in, text)) expected[name] = text;
    auto schemas = all_schemas();
    // An unopened fixture leaves expected empty and stops here, 0 against 19. The loop below
    // catches a schema with no entry, since expected[n] then yields an empty string that no dump
    // equals.
    ASSERT_EQ(expected.size(), schemas.size());
    for (const auto& [n, schema] : schemas) EXPECT_EQ(schema.dump(), expected[n]) << n;
}

TEST(ReplySchemas, FreshValuesAndTheirArguments) {
    json a = ws::outline_schema();
    a["properties"].erase("angle");
    EXPECT_EQ(ws::outline_schema()["properties"].count("angle"), 1u);

    // Ids stay as given, repeats and order included.
    EXPECT_EQ(ws::frame_pick_schema({"b", "a", "b"})["properties"]["frameIds"]["items"]["enum"],
              json::array({"b", "a", "b"}));
    auto variants = [](const json& s) { return s["properties"]["blocks"]["items"]["anyOf"]; };
    // With no frame ids the figure shape is left out, giving 3 shapes. Two ids still add one
    // shape, at index 3, whose enum lists both in the caller's order.
    EXPECT_EQ(variants(ws::section_schema({})).size(), 3u);
    EXPECT_EQ(variants(ws::section_schema({"x", "y"})).size(), 4u);
    EXPECT_EQ(variants(ws::section_schema({"y", "x"}))[3]["properties"]["frameId"]["enum"], json::array({"y", "x"}));
    // A limit of 0 must be written out as a real limit, not treated as no limit. Comparing the
    // dumped text also tells 0 from 0.0.
    EXPECT_EQ(ws::section_schema_bounded({}, 0)["properties"]["blocks"]["maxItems"].dump(), "0");

    json bounded = ws::section_schema_bounded({"f1"}, 6);
    // Dropping the ceiling from the bounded schema gives exactly the unbounded one, so the two
    // builders may differ in nothing else.
    EXPECT_EQ(pipeline::llm::without_ceiling(bounded), ws::section_schema({"f1"}));
    EXPECT_EQ(bounded["properties"]["blocks"]["maxItems"], 6);  // the argument is left alone
    EXPECT_EQ(pipeline::llm::without_ceiling(ws::fast_article_schema()), ws::fast_article_schema());
    // The fast article's blocks are the section's, without figures.
    EXPECT_EQ(ws::fast_article_schema()["properties"]["sections"]["items"]["properties"]["blocks"],
              ws::section_schema({})["properties"]["blocks"]);
}

// validate returns nullopt for a valid value, otherwise one text with up to five faults joined by
// "; ", each ending in the JSON pointer of its place. The whole value has the empty pointer, so
// faults at the top read "(at )".
TEST(Validate, Messages) {
    json faq = ws::faq_schema();
    EXPECT_EQ(ws::validate(faq, {{"faq", json::array()}}), std::nullopt);

    auto missing = ws::validate(faq, json::object());
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "\"faq\" is a required property (at )");

    // Seven faults, five shown.
    json seven = {{"faq", json::array({1, 2, 3, 4, 5, 6, 7})}};
    // Each number is a fault of its own, at /faq/0 to /faq/6. Five messages need four separators,
    // so the count of 4 holds as long as no message contains a semicolon itself.
    auto five = ws::validate(faq, seven);
    ASSERT_TRUE(five);
    EXPECT_EQ(std::count(five->begin(), five->end(), ';'), 4) << *five;
    EXPECT_NE(five->find("(at /faq/4)"), std::string::npos);
    EXPECT_EQ(five->find("(at /faq/5)"), std::string::npos);

    json corrections = {{"corrections", json::array({{{"id", 0}, {"find", "a"}, {"replace", "b"}},
                                                      {{"id", 1}, {"find", "a"}, {"replace", "b"}},
                                                      {{"id", 2}, {"find", 3}, {"replace", "b"}}})}};
    // The first two corrections are good, so the path must name index 2, counted from zero, and go
    // on down to the field.
    auto third = ws::validate(ws::proofread_schema(), corrections);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "3 is not of type \"string\" (at /corrections/2/find)");

    auto two = ws::validate(ws::quote_check_schema(), {{"reason", "x"}});
    ASSERT_TRUE(two);
    EXPECT_EQ(*two,
              "\"complete\" is a required property (at ); additional properties are not allowed (\"reason\" was "
              "unexpected) (at )");

    // Pointer escaping of "~" and "/".
    json odd = {{"type", "object"}, {"properties", {{"a/b~c", {{"type", "string"}}}}}};
    // In a JSON pointer "~" is written ~0 and "/" is written ~1, so the key a/b~c stays one step.
    // Unescaped, it would read as a step a followed by a step b~c.
    EXPECT_EQ(ws::validate(odd, {{"a/b~c", 1}}), "1 is not of type \"string\" (at /a~1b~0c)");

    // A schema that cannot be used is reported through the same return value as a fault in the
    // value, and only the prefix tells the two apart.
    auto bad = ws::validate({{"type", "text"}}, 1);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->starts_with("internal: bad schema: ")) << *bad;
    EXPECT_TRUE(ws::validate({{"$ref", "#/x"}}, 1)->starts_with("internal: bad schema: "));
    // The value 1 is no array, so maxItems would not apply to it, yet the schema is still refused:
    // the keyword is checked whatever the value's type.
    EXPECT_TRUE(ws::validate({{"maxItems", -1}}, 1)->starts_with("internal: bad schema: "));
    EXPECT_TRUE(ws::validate({{"exclusiveMaximum", "3"}}, 1)->starts_with("internal: bad schema: "));
    EXPECT_EQ(ws::validate({{"exclusiveMaximum", 3}}, 5), "5 is greater than or equal to the maximum of 3 (at )");
    // A schema may name its draft: draft 7 is refused, 2020-12 is accepted, and with no further
    // keyword the value 1 passes.
    EXPECT_TRUE(ws::validate({{"$schema", "http://json-schema.org/draft-07/schema#"}}, 1)->starts_with("internal: "));
    EXPECT_EQ(ws::validate({{"$schema", "https://json-schema.org/draft/2020-12/schema"}}, 1), std::nullopt);

    // true is not 1 inside objects either (the reference engine's enum misses this).
    EXPECT_TRUE(ws::validate({{"enum", {{{"k", 1}}}}}, {{"k", true}}));
    // Numbers compare by value inside objects too, so 1.0 matches the 1 in the enum.
    EXPECT_EQ(ws::validate({{"enum", {{{"k", 1}}}}}, {{"k", 1.0}}), std::nullopt);

    json k = ws::kind("paragraph");
    EXPECT_EQ(ws::validate(k, "paragraph"), std::nullopt);
    EXPECT_TRUE(ws::validate(k, "Paragraph"));
    EXPECT_TRUE(ws::validate(k, "paragraph "));
}

// One schema and the values tried against it.
struct Case {
    json schema;
    std::vector<json> values;
};

// The piece may take several bytes: repeat("é", 220) is 220 characters but 440 bytes, which tells
// a limit on characters from one on bytes.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Always writes the quote key, as null when no quote is given. The case that needs the key absent
// therefore spells its object out by hand.
json section_reply(json blocks, json quote = nullptr) {
    return {{"heading", "H"}, {"blocks", std::move(blocks)}, {"quote", std::move(quote)}};
}

// Holds inputs only. The reference gives the verdict at run time, so a new row needs no expected
// result, but violations must be able to read its schema, or the test stops.
std::vector<Case> oracle_cases() {
    const json para = {{"kind", "paragraph"}, {"text", "t"}};
    // A base article with empty texts and lists. The cases below copy it and change one place, so
    // a fault that the base does not have comes from that change.
    json article = {{"focusKeyword", ""}, {"title", ""},     {"summary", ""},         {"intro", ""},
                    {"conclusion", ""},   {"metaTitle", ""}, {"metaDescription", ""}, {"slug", ""},
                    {"keywords", json::array()}, {"sections", json::array()}, {"faq", json::array()}};
    json lists = json::object();
    for (const char* l : {"pros", "cons", "bestFor", "notFor", "objectives", "recap", "takeaways", "mentions",
                          "requirements", "troubleshooting", "guest", "whatsNew"}) {
        lists[l] = json::array();
    }
    article["lists"] = lists;
    // Takes v by value, so the base stays as it was. Assigning through the pointer replaces a
    // member that exists, as with /sections, and adds one that does not, as with /lists/extra and
    // /seo.
    auto with = [](json v, const std::string& pointer, json x) {
        v[json::json_pointer(pointer)] = std::move(x);
        return v;
    };
    // The parent is a pointer, with "" for the value itself, while the key is a plain name.
    // Erasing an absent key changes nothing, so a misspelt key would test the unaltered base.
    auto without = [](json v, const std::string& parent, const std::string& key) {
        v[json::json_pointer(parent)].erase(key);
        return v;
    };
    json section = {{"heading", "H"}, {"factIds", {1}}, {"blocks", {para}}};
    json verdict = {{"kind", "fact"}, {"statement", "s"}, {"evidence", "e"}, {"timestampMs", 5}};

    // Several rows sit where a shortcut would go wrong. A double cannot hold 9007199254740993, so
    // comparing that minimum with 9007199254740992 as doubles would call them equal and let the
    // smaller pass. JSON Schema counts string length in code points, so "é€😀" is 3 long although
    // it takes 9 bytes.
    return {
        // Keywords at their boundaries.
        {{{"type", "integer"}},
         {1, 1.0, 1.5, -0.0, true, "1", nullptr, 18446744073709551615ull, -9223372036854775807ll - 1, 1e300, 2.5e-8}},
        {{{"type", "number"}}, {0, 0.5, true, "0.5", json::array()}},
        {{{"type", "integer"}, {"minimum", 1}}, {1, 0, 0.999999, 1.0, -5, 2}},
        {{{"type", "number"}, {"minimum", 0}, {"maximum", 1}},
         {0, -0.0, 1, 1.0, 1.0000000000000002, -1e-300, 0.5, 2, -1}},
        {{{"minimum", 9007199254740993ll}}, {9007199254740992ll, 9007199254740993ll, 9007199254740992.0, "x"}},
        {{{"maximum", 18446744073709551615ull}}, {18446744073709551615ull, 1.8446744073709552e19, 1e20}},
        {{{"exclusiveMaximum", 3}}, {5, 3, 3.0, 2.999, -1, "5"}},
        {{{"exclusiveMinimum", 0}, {"exclusiveMaximum", 1.5}}, {0, -0.0, 1e-300, 1, 1.5, 1.4999, 2, true}},
        {{{"exclusiveMinimum", 9007199254740993ll}}, {9007199254740993ll, 9007199254740994ll, 9007199254740992.0}},
        {{{"type", "string"}, {"maxLength", 3}},
         {"abc", "abcd", "", "é€😀", "é€😀x", "e\u0301e\u0301", 3, "\u00e9\u00e9\u00e9"}},
        {{{"type", "string"}, {"minLength", 2}, {"maxLength", 2.0}}, {"a", "ab", "abc", "😀😀", "😀"}},
        {{{"type", "array"}, {"minItems", 1}, {"maxItems", 2}}, {json::array(), {1}, {1, 2}, {1, 2, 3}, "ab"}},
        {{{"enum", {1, "a", nullptr, json::array({1}), {{"k", 1}}}}},
         {1, 1.0, true, "a", "A", nullptr, false, {1.0}, {{"k", 1.0}}, 0}},
        {{{"enum", {false}}}, {false, 0, nullptr}},
        {{{"const", 0}}, {0, 0.0, false, -0.0, "0"}},
        {{{"type", {"string", "null"}}}, {"x", nullptr, 1}},
        {{{"anyOf", {{{"type", "null"}}, {{"type", "object"}, {"required", {"a"}}}}}},
         {nullptr, {{"a", 1}}, json::object(), "{\"a\":1}", 3}},
        {{{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}, {"additionalProperties", {{"type", "string"}}}},
         {{{"a", 1}, {"b", "x"}}, {{"a", 1}, {"b", 2}}, {{"a", "1"}, {"c", 3}}}},
        {{{"type", "object"}, {"properties", {{"a", true}, {"b", false}}}}, {{{"a", 1}}, {{"b", 1}}, json::object()}},
        {{{"type", "object"}, {"required", {"a", "b"}}, {"additionalProperties", false}},
         {{{"a", 1}, {"b", 2}}, {{"a", 1}}, {{"a", 1}, {"b", 2}, {"c", 3}, {"d/e~f", 4}}, json::array()}},
        {{{"items", {{"type", "integer"}}}}, {json::array({1, 2}), json::array({1, "2", 3.5}), "not a list"}},
        {json(true), {1, nullptr}},
        {json(false), {1, nullptr}},

        // The reply schemas with the replies their edge cases name.
        {ws::topics_schema(),
         {{{"topics", json::array()}},
          {{"topics", {{{"title", "t"}, {"summary", "s"}, {"startMs", -5}, {"endMs", -10}}}}},
          {{"topics", {{{"title", "t"}, {"summary", "s"}, {"startMs", "100"}, {"endMs", 1.5}}}}}}},
        {ws::outline_schema(),
         {{{"title", "t"}, {"summary", "s"}, {"focusKeyword", "k"}, {"secondaryKeywords", json::array()},
           {"sections", {{{"heading", "h"}, {"keyPoints", {"p"}}, {"startMs", 0}, {"endMs", 1}, {"frames", {"f"}}}}}}}},
        {ws::frame_pick_schema({"f00001000", "f00002000"}),
         {{{"frameIds", json::array()}}, {{"frameIds", {"f00001000", "f00001000"}}}, {{"frameIds", {"f00003000"}}}}},
        {ws::section_schema({"f1", "f2"}),
         {section_reply({para, {{"kind", "figure"}, {"frameId", "f2"}, {"caption", "c"}, {"alt", "a"}}}),
          section_reply({{{"kind", "figure"}, {"frameId", "f3"}, {"caption", "c"}, {"alt", "a"}}}),
          section_reply({{{"kind", "heading"}, {"level", 2}, {"text", "x"}}}),
          section_reply({{{"kind", "paragraph"}, {"text", "x"}, {"level", 3}}}),
          section_reply(json::array(), {{"text", "q"}, {"timestampMs", 1500}}),
          section_reply(json::array(), {{"text", "q"}, {"timestampMs", 1500.5}}),
          section_reply(json::array(), {{"text", "q"}}),
          {{"heading", "H"}, {"blocks", json::array()}}}},
        {ws::section_schema_bounded({}, 2), {section_reply({para, para, para})}},
        {ws::fast_article_schema(),
         {article, with(article, "/sections", {section}), with(article, "/sections", {with(section, "/factIds", {-1})}),
          with(article, "/sections", {with(section, "/factIds", {2.5})}),
          with(article, "/sections", {without(section, "", "factIds")}),
          with(article, "/sections", {with(section, "/blocks/0", {{"kind", "quote"}, {"text", "q"}}),}),
          with(article, "/sections",
               {with(section, "/blocks/0", {{"kind", "figure"}, {"frameId", "f1"}, {"caption", "c"}, {"alt", "a"}})}),
          with(article, "/sections", {with(section, "/blocks/0", {{"kind", "heading"}, {"text", "h"}})}),
          without(article, "/lists", "whatsNew"), with(article, "/lists/extra", json::array()),
          without(article, "", "slug"), with(article, "/seo", json::object())}},
        {ws::facts_schema(), {{{"verdicts", {verdict}}}, {{"verdicts", {with(verdict, "/timestampMs", 1.5)}}}}},
        {ws::verdicts_schema(), {{{"verdicts", {verdict}}}, {{"verdicts", {with(verdict, "/kind", "price")}}}}},
        {ws::picks_schema(), {{{"picks", {{{"line", -1}, {"kind", "step"}}}}}, {{"picks", {{{"line", 1}}}}}}},
        {ws::grounding_schema(), {{{"unsupported", {1, 99}}, {"repeated", json::array()}}, {{"unsupported", {0}}, {"repeated", {1.0}}}}},
        {ws::proofread_schema(),
         {{{"corrections", json::array()}}, {{"corrections", {{{"id", -1}, {"find", "a"}, {"replace", "b"}}}}},
          {{"corrections", {{{"id", 2.5}, {"find", "a"}}}}}, json::array({{{"corrections", json::array()}}})}},
        {ws::quote_check_schema(), {{{"complete", true}}, {{"complete", "true"}}}},
        {ws::frame_description_schema(),
         {{{"caption", repeat("é", 220)}, {"frame_type", "slide"}, {"visible_text", ""}, {"usefulness", 1}},
          {{"caption", repeat("é", 221)}, {"frame_type", "screenshot"}, {"visible_text", repeat("x", 301)},
           {"usefulness", 1.5}}}},
        {ws::frame_regions_schema(),
         {{{"regions", json::array()}},
          {{"regions", json::array({{{"label", "hand"}, {"x1", -1}, {"y1", 0.5}, {"x2", 2}, {"y2", 3}}})}},
          {{"regions", json(7, {{"label", "face"}, {"x1", 0}, {"y1", 0}, {"x2", 1}, {"y2", 1}})}}}},
        {ws::extras_schema(), {lists, without(lists, "", "guest"), with(lists, "/pros", {1, {{"a", 1}}})}},
    };
}

// Collects every input first, then has the script judge them all in one run. Entry i of input,
// ours and reference belong together, so the order must be kept. Paths alone are compared, leaving
// the wording of messages free.
TEST(Validate, AgreesWithTheReferenceImplementation) {
    json input = json::array();
    std::vector<std::vector<std::string>> ours;
    for (const auto& c : oracle_cases()) {
        for (const auto& v : c.values) {
            input.push_back({{"schema", c.schema}, {"value", v}});
            // 0 lifts the limit on the number of faults. An unusable schema comes back as an
            // error, kept apart from an empty list, which means a valid value.
            auto found = ws::violations(c.schema, v, 0);
            ASSERT_TRUE(found.ok()) << found.error();
            std::vector<std::string> paths;
            for (const auto& x : found.value()) paths.push_back(x.path);
            // Sorted because the order of discovery need not match the reference. Repeats stay, so
            // two faults at one place must be two on both sides.
            std::sort(paths.begin(), paths.end());
            ours.push_back(paths);
            // The first-five text agrees on validity with the full list.
            EXPECT_EQ(ws::validate(c.schema, v).has_value(), !paths.empty());
        }
    }
    json reference = run_oracle("jsonschema_oracle.py", input);
    ASSERT_EQ(reference.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(json(ours[i]), reference[i])
            << "schema " << input[i]["schema"].dump() << "\nvalue " << input[i]["value"].dump();
    }
}

}  // namespace
}  // namespace clipwren::testing
