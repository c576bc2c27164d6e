// Languages, the system prompt, reply repair and salvage, provider errors and
// the framing check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "util/secrets.hpp"
#include "pipeline/llm.hpp"
#include "prompts/mod.hpp"
#include "support/temp_dir.hpp"
#include "writing/model.hpp"
#include "writing/schema.hpp"
#include "writing/validate.hpp"

namespace clipwren::testing {
namespace {

using nlohmann::json;
namespace llm = pipeline::llm;
using jobs::model::JobOptions;

// Codes are matched after trimming, ignoring case and dropping a region after either "-" or "_",
// so " EN-us " gives "en". English names such as "Norwegian" resolve too, and "nb" and "nn" both
// fold into "no". A native name like "Deutsch", "auto", an empty string or an unknown word gives
// no code at all.
TEST(Languages, CodesAndNames) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> codes = {
        {" EN-us ", "en"}, {"pt_BR", "pt"}, {"Norwegian", "no"}, {"nb-NO", "no"}, {"nn", "no"}, {"German", "de"},
        {"GERMAN", "de"},  {"de", "de"},    {"DE", "de"},        {"de-AT", "de"}, {" de ", "de"}, {"ca", "ca"},
        {"Deutsch", std::nullopt}, {"auto", std::nullopt}, {"", std::nullopt}, {"Klingon", std::nullopt},
    };
    for (const auto& [text, code] : codes) EXPECT_EQ(llm::language_code(text), code) << text;
    // Unlike the code lookup, this one returns text it can't place unchanged instead of failing.
    // It doesn't trim, so " de" comes back with its space, and "nn" stays as it is although
    // language_code maps it to "no".
    const std::vector<std::pair<std::string, std::string>> names = {
        {"zh-Hant", "Chinese"}, {"pt-BR", "Portuguese"}, {"NB", "Norwegian"}, {"de", "German"}, {"xx", "xx"},
        {"English", "English"}, {"nn", "nn"}, {"auto", "auto"}, {" de", " de"},
    };
    for (const auto& [code, name] : names) EXPECT_EQ(llm::language_name(code), name) << code;
}

TEST(Languages, VideoLanguageAndTranslation) {
    // The steps build on one directory and one options object, so their order matters: each adds a
    // source that outranks the earlier ones. The job option wins over transcript.json, which wins
    // over source.json, and with none of them there is no language.
    TempDir dir;
    JobOptions o;
    EXPECT_EQ(llm::video_language(o, dir.path()), std::nullopt);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next call reads it.
    std::ofstream(dir / "source.json") << R"({"language":"fr-CA"})";
    EXPECT_EQ(llm::video_language(o, dir.path()), "fr");
    std::ofstream(dir / "transcript.json") << R"({"segments":[]})";  // no language: on to source.json
    EXPECT_EQ(llm::video_language(o, dir.path()), "fr");
    std::ofstream(dir / "transcript.json") << R"({"language":"de-DE"})";
    EXPECT_EQ(llm::video_language(o, dir.path()), "de");
    o.language = "Spanish";
    EXPECT_EQ(llm::video_language(o, dir.path()), "es");
    // An option that names no known language is skipped rather than reported, so the transcript's
    // "de-DE" decides again.
    o.language = "??";
    EXPECT_EQ(llm::video_language(o, dir.path()), "de");

    // The video language is still "de" here, from the transcript. Asking for "de" is therefore no
    // translation, "en" is one, and "auto" follows the video and never counts as one.
    o.output_language = "de";
    EXPECT_FALSE(llm::is_translating(o, dir.path()));
    o.output_language = "en";
    EXPECT_TRUE(llm::is_translating(o, dir.path()));
    o.output_language = "auto";
    EXPECT_FALSE(llm::is_translating(o, dir.path()));
}

TEST(SystemPrompt, Context) {
    JobOptions o;
    o.content_type = jobs::model::ContentType::how_to;
    json c = llm::system_context(o, false, 300, 1200);
    EXPECT_EQ(c["content_type"], "howto");
    EXPECT_EQ(c["language_instruction"], "Write in the same language as the transcript.");
    EXPECT_EQ(c["brand_voice"], "");
    EXPECT_EQ(c["extra_instructions"], "");
    // Only the word count varies. Short lengths share a floor of 2 paragraphs (60 and 150 words
    // alike), then the number grows: 300 gives 4 and 500 gives 7.
    for (auto [words, paragraphs] : std::vector<std::pair<int, int>>{{60, 2}, {150, 2}, {300, 4}, {500, 7}}) {
        EXPECT_EQ(llm::system_context(o, false, words, 1200)["paragraphs"], paragraphs) << words;
    }
    // "auto" in any case and with white space means the video's language.
    for (const char* automatic : {"auto", "AUTO", " auto ", "Auto", "", "  "}) {
        o.output_language = automatic;
        EXPECT_EQ(llm::system_context(o, false, 300, 1200)["language_instruction"],
                  "Write in the same language as the transcript.")
            << automatic;
    }
    o.output_language = "de";
    EXPECT_EQ(llm::system_context(o, false, 300, 1200)["language_instruction"],
              "Write the article in German. The transcript may be in another language: translate faithfully, keeping "
              "names and numbers exact.");
    // Rendering can fail, so the assert stops the test before value() is read. The brand voice is
    // empty in this context, and the template must then leave out its label as well.
    auto text = prompts::render("system", llm::system_context(o, false, 300, 1200));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text.value().find("Content type: a how-to guide"), std::string::npos);
    EXPECT_EQ(text.value().find("Brand voice:"), std::string::npos);
}

TEST(Repair, Unstringify) {
    json schema = {{"type", "object"},
                   {"properties",
                    {{"sections", {{"type", "array"}, {"items", {{"type", "object"}, {"properties", {{"ids", {{"type", "array"}}}}}}}}},
                     {"quote", {{"anyOf", {{{"type", "null"}}, {{"type", "object"}}}}}},
                     {"plain", {{"type", "array"}}}}}};
    // A string is replaced by its parsed value only where the schema asks for an array and the
    // text parses to one. White space around it is fine, while the cut-off "[1, 2" and the object
    // "{}" stay strings, leaving the mismatch for validation to report.
    EXPECT_EQ(llm::unstringify({{"sections", " [1, 2] "}}, schema), json({{"sections", {1, 2}}}));
    EXPECT_EQ(llm::unstringify({{"sections", "[1, 2"}}, schema), json({{"sections", "[1, 2"}}));
    EXPECT_EQ(llm::unstringify({{"sections", "{}"}}, schema), json({{"sections", "{}"}}));
    // Nested items are repaired too; anyOf is never looked into.
    EXPECT_EQ(llm::unstringify({{"sections", R"([{"ids":"[3]"}])"}, {"quote", "{}"}}, schema),
              json({{"sections", {{{"ids", {3}}}}}, {"quote", "{}"}}));
    // The whole reply may itself be a string: it is parsed first, then "sections" inside it is
    // repaired in the same call.
    EXPECT_EQ(llm::unstringify(R"({"sections":"[4]"})", schema), json({{"sections", {4}}}));
    // "plain" is already an array and its schema says nothing about items, so the string inside it
    // is left alone.
    EXPECT_EQ(llm::unstringify({{"plain", {"[1]"}}}, schema), json({{"plain", {"[1]"}}}));
    // A stringified reply passes the schema once repaired.
    json framing = {{"title", ""}, {"summary", ""},   {"intro", ""},          {"conclusion", ""},
                    {"metaTitle", ""}, {"metaDescription", ""}, {"slug", ""}, {"keywords", "[\"a\", \"b\"]"},
                    {"faq", json::array()}};
    EXPECT_EQ(writing::schema::validate(writing::schema::intro_conclusion_schema(),
                                        llm::unstringify(framing, writing::schema::intro_conclusion_schema())),
              std::nullopt);
}

TEST(Repair, Salvage) {
    // The statement holds brackets, a brace and an escaped quote inside a string, and the tags
    // nest an object in an array. Finding the item's end by counting brackets without tracking
    // strings and depth would cut it in the wrong place.
    const std::string item = R"({"kind":"fact","statement":"a } ] \" {","evidence":"e","timestampMs":1,"tags":[{"x":1}]})";
    // The reply breaks off inside the third item. The two whole ones are kept and the array and
    // object are closed after them; with no whole item there is nothing to salvage.
    EXPECT_EQ(llm::salvage_items(R"({"facts":[)" + item + "," + item + R"(,{"kind":"fa)"),
              R"({"facts":[)" + item + "," + item + "]}");
    EXPECT_EQ(llm::salvage_items(R"({"facts":[{"kind":"fa)"), std::nullopt);
    EXPECT_EQ(llm::salvage_items(""), std::nullopt);
    // The first member in key order must hold the items.
    EXPECT_EQ(llm::salvage_items(R"({"a":[],"b":[)" + item + R"(,{"x)"), std::nullopt);
    // The order in the text doesn't count: "b" sorts before "c", so its item is found although the
    // empty "c" was written first.
    EXPECT_TRUE(llm::salvage_items(R"({"c":[],"b":[)" + item + R"(,{"x)"));

    const std::string block = R"({"kind":"paragraph","text":"x"})";
    // The closed-off section gets an explicit null quote, since the reply ended before that
    // member.
    EXPECT_EQ(llm::salvage_section(R"({"heading":"H","blocks":[)" + block + "," + block + R"(,{"kind":"pa)"),
              R"({"heading":"H","blocks":[)" + block + "," + block + R"(],"quote":null})");
    EXPECT_EQ(llm::salvage_section(R"({"heading":"H","blocks":[{"kind":"pa)"), std::nullopt);
    // The heading must be a string, so 5 rejects the section even with a whole block, but an empty
    // heading is accepted.
    EXPECT_EQ(llm::salvage_section(R"({"heading":5,"blocks":[)" + block + ",{"), std::nullopt);
    EXPECT_EQ(llm::salvage_section(R"({"heading":"","blocks":[)" + block + ",{"),
              R"({"heading":"","blocks":[)" + block + R"(],"quote":null})");
}

TEST(Repair, ProviderErrors) {
    using ai::types::ProviderError;
    using jobs::runner::StageError;
    // Failures that may pass on another attempt are transient, including output that could not be
    // used. A bad key, a refusal, a privacy block and anything unclassified are fatal.
    const std::vector<std::pair<ProviderError, StageError::Kind>> table = {
        {ProviderError::auth("bad key"), StageError::Kind::fatal},
        {ProviderError::rate_limited(), StageError::Kind::transient},
        {ProviderError::rejected("no"), StageError::Kind::fatal},
        {ProviderError::server("HTTP 503: busy"), StageError::Kind::transient},
        {ProviderError::network("reset"), StageError::Kind::transient},
        {ProviderError::bad_output("junk"), StageError::Kind::transient},
        {ProviderError::privacy("local only"), StageError::Kind::fatal},
        {ProviderError::other("odd"), StageError::Kind::fatal},
    };
    for (const auto& [e, kind] : table) {
        auto s = llm::provider_error_to_stage(e);
        EXPECT_EQ(s.kind, kind) << e.display();
        EXPECT_EQ(s.message, e.user_message());
    }
    // The text of an auth error matters too: "quota exceeded" turns it into advice about credits.
    EXPECT_EQ(llm::provider_error_to_stage(ProviderError::auth("quota exceeded")).message,
              "Your AI provider account has no credits left. Add credits on the provider's billing page (or choose "
              "another provider in AI Model) and try again.");

    // A URL is cut down to scheme, host and port, which drops the login, the path and the key in
    // the query.
    EXPECT_EQ(secrets::scrub("HTTP 500: see https://user:pw@api.example.com:8443/v1/a?key=AIzaSy123 now."),
              "HTTP 500: see https://api.example.com:8443 now.");
    // Only the token itself is replaced, so the brackets and the exclamation mark around it
    // survive. The last one has no prefix and is caught as a run of 32 hex digits.
    EXPECT_EQ(secrets::scrub("sent Authorization: Bearer abc.def, (sk-proj-1234) and "
                                   "0123456789abcdef0123456789abcdef!"),
              "sent Authorization: Bearer [hidden], ([hidden]) and [hidden]!");
    // A model name with dashes and digits must not be mistaken for a key, or the message would
    // lose its point.
    EXPECT_EQ(secrets::scrub("model gpt-4o-mini is over capacity"), "model gpt-4o-mini is over capacity");
}

// A reply that passes every check, with both meta fields at their lower limits of 50 and 150.
// Tests take a fresh copy and spoil single fields, so a reported problem comes from that change
// alone.
writing::model::IntroConclusionReply framing() {
    writing::model::IntroConclusionReply r;
    r.title = "Boardly review: sharing boards with a team";
    r.summary = "Boardly shares boards. It costs $5 a month.";
    r.intro = "Intro.";
    r.conclusion = "Conclusion.";
    r.meta_title = std::string(50, 'm');
    r.meta_description = std::string(150, 'd');
    return r;
}

TEST(FramingCheck, Problems) {
    writing::transcript::Segment said;
    // The prices are spoken as words, yet they must back the digits 5 and 25 in a reply.
    said.text = "It costs five dollars, twenty five in a year.";
    auto source = writing::validate::SourceText::make({said}, "en");
    const std::set<std::string> sections = {"12"};
    auto check = [&](const writing::model::IntroConclusionReply& r, std::vector<std::string> avoid = {}) {
        return llm::framing_check(r, avoid, source, sections);
    };
    // The message after << is evaluated only on failure, so at(0) is not reached when the list is
    // empty.
    EXPECT_TRUE(check(framing()).empty()) << check(framing()).at(0);

    auto r = framing();
    r.meta_title = std::string(44, 'm');
    EXPECT_EQ(check(r), std::vector<std::string>{
                            "metaTitle must be 50 to 60 characters and contain the focus keyword (it has 44)"});
    // This is 65 characters raw and 62 trimmed, and it passes: the accepted range reaches past the
    // 60 that the message asks for.
    r.meta_title = "  " + std::string(62, 'm') + " ";
    EXPECT_TRUE(check(r).empty());

    r = framing();
    r.meta_description = std::string(163, 'd');
    r.title = std::string(66, 't');
    // Problems are collected rather than stopping at the first, and the comparison fixes their
    // order too.
    EXPECT_EQ(check(r), (std::vector<std::string>{"metaDescription must be 150 to 160 characters (it has 163)",
                                                  "the title must be at most 60 characters (it has 66)"}));

    r = framing();
    r.title = "UNLOCK the board";
    r.conclusion = "Nowadays teams delve in.";
    // Matching ignores case and covers title and conclusion together. The phrases share one
    // message, and not in text order: "Nowadays" comes before "delve" in the conclusion.
    EXPECT_EQ(check(r), std::vector<std::string>{"remove these overused phrases: unlock, delve, nowadays"});

    r = framing();
    r.faq.push_back({"Is it cheap?", "It is pricey."});
    auto brand = check(r, {"pricey"});
    ASSERT_EQ(brand.size(), 1u);
    EXPECT_NE(brand[0].find("pricey"), std::string::npos) << brand[0];

    r = framing();
    // A field with nothing but white space counts as empty.
    r.conclusion = " ";
    EXPECT_EQ(check(r), std::vector<std::string>{"title, intro and conclusion must all be filled in"});

    r = framing();
    // 5 and 25 are backed by the spoken words, 12 by the sections set, and 5.0 equals 5, which
    // leaves 7. The FAQ question and answer are read after the summary, and "1,000" is compared
    // and reported as 1000.
    r.summary = "It costs 5 dollars, 25 a year, 12 seats and 7 boards, 5.0 in all.";
    r.faq.push_back({"How many in 2024?", "Up to 1,000."});
    EXPECT_EQ(check(r), std::vector<std::string>{"these numbers appear nowhere in the material: 7, 2024, 1000"});
}

TEST(FramingCheck, ReadsTheReplyRecord) {
    // Keywords, slug and meta fields are left out on purpose: the record still reads, with empty
    // keywords.
    auto v = clipwren::json::from_nlohmann(nlohmann::json{{"title", "T"}, {"summary", "S"}, {"intro", "I"}, {"conclusion", "C"},
                                                {"faq", {{{"question", "Q"}, {"answer", "A"}}}}});
    auto r = writing::model::IntroConclusionReply::from_json_value(v);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().faq.at(0).answer, "A");
    EXPECT_TRUE(r.value().keywords.empty());
    // Intro and conclusion are missing as well, but reading stops at the first absent required
    // field and names only that one.
    auto missing = writing::model::IntroConclusionReply::from_json_value(clipwren::json::from_nlohmann(nlohmann::json{{"title", "T"}}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "missing field `summary`");
}

}  // namespace
}  // namespace clipwren::testing
