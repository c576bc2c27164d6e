// Stored options and routing maps are read straight from their text when
// they are in the plain form; whatever the text, the outcome must be the one
// the tree reader gives: the same value, or the same error.
#include <gtest/gtest.h>

#include <string>

#include "jobs/model.hpp"
#include "util/json.hpp"

using namespace clipwren;
namespace model = clipwren::jobs::model;

namespace {

// The four members that the short forms below share, without braces, so that each text can add
// members after them, close wrongly or break off. A text with `ai_mode` alone is among those that
// fail.
const std::string kHead = R"("ai_mode":"cloud","format":"summary","style":"opinion","density":"high")";

// Compares two outcomes, each a value or an error. Whether they succeeded is compared first and
// ends the check on a difference, because only then do both sides hold the same kind of content to
// read. The assertion returns from this function alone, so the calling loop still tries the texts
// that follow, and each failure prints its text.
template <class T>
void expect_same(const json::JsonResult<T>& direct, const json::JsonResult<T>& tree, const std::string& text) {
    ASSERT_EQ(direct.ok(), tree.ok()) << text;
    if (direct.ok()) {
        EXPECT_EQ(direct.value(), tree.value()) << text;
    } else {
        EXPECT_EQ(direct.error(), tree.error()) << text;
    }
}

}  // namespace

TEST(StoredText, OptionsReadDirectlyAgreeWithTheTreeReader) {
    const std::string texts[] = {
        // Plain forms, in and out of declaration order, with blanks.
        model::to_text(model::JobOptions{}),
        "{" + kHead + "}",
        R"({"density":"low","style":"summary","format":"bullets","ai_mode":"hybrid","depth":"thorough"})",
        " \n{ " + kHead + R"( , "language" : "de" , "own_video" : true } )" + "\t",
        "{" + kHead + R"(,"target_words":0,"own_video":null,"brand_voice_avoid":[]})",
        "{" + kHead + R"(,"target_words":4294967295,"skip_review":true,"first_person":false,"ai_images":true})",
        "{" + kHead + R"(,"brand_voice_avoid":["a","\"b\"","\u00e9\ud83d\ude00",""]})",
        "{" + kHead + R"(,"extra_instructions":"line\nnext\t\\ \/ \u0000 end","model":"日本語"})",
        "{" + kHead + R"(,"hide_faces":"logo","content_type":"how_to","screenshot_prompt":null})",
        // Forms the direct reading leaves to the tree reader.
        "{" + kHead + R"(,"depth":{"fast":null}})",
        "{" + kHead + R"(,"unknown":[1,{"x":2}]})",
        R"({"ai\u005fmode":"cloud","format":"summary","style":"opinion","density":"high"})",
        R"(["local","summary","tutorial","low",null,null,null,12])",
        // Texts that fail, each with the tree reader's message.
        "{" + kHead + R"(,"format":"summary"})",
        "{" + kHead + R"(,"target_words":4294967296})",
        "{" + kHead + R"(,"target_words":-1})",
        "{" + kHead + R"(,"target_words":1.0})",
        "{" + kHead + R"(,"target_words":01})",
        "{" + kHead + R"(,"own_video":"yes"})",
        "{" + kHead + R"(,"skip_review":null})",
        "{" + kHead + R"(,"brand_voice_avoid":null})",
        "{" + kHead + R"(,"brand_voice_avoid":["a",1]})",
        "{" + kHead + R"(,"depth":"Fast"})",
        "{" + kHead + R"(,"model":"\ud800"})",
        "{" + kHead + ",\"model\":\"\xff\"}",
        "{" + kHead + ",\"model\":\"a\tb\"}",
        "{" + kHead + "}x",
        "{" + kHead + std::string("}\0", 2),
        "{" + kHead + ",}",
        "{" + kHead,
        R"({"ai_mode":"cloud"})",
        "",
    };
    // The expected outcome is computed from the same text, not written down here. A new text
    // therefore needs no result beside it, but the test shows agreement only, not which value or
    // message is right.
    for (const std::string& text : texts) {
        expect_same(model::options_from_text(text), json::read_text<model::JobOptions>(text, model::read_options),
                    text);
    }
}

TEST(StoredText, RoutingReadDirectlyAgreesWithTheTreeReader) {
    const std::string texts[] = {
        model::to_text(model::default_routing(model::AiMode::hybrid)),
        "{}",
        R"( { "write" : "cloud" , "outline" : "local" } )",
        R"({"write":"cloud","write":"local"})",
        R"({"wr\u0069te":"cloud","outline":"lo\u0063al"})",
        R"({"日本":"語"})",
        R"({"write":1})",
        R"({"write":null})",
        R"({"write":"cloud",})",
        R"(["write"])",
        "{\"write\":\"\xc3\"}",
        "{}{}",
    };
    for (const std::string& text : texts) {
        expect_same(model::routing_from_text(text), json::read_text<model::Routing>(text, model::read_routing),
                    text);
    }
}
