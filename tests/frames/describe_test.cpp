// Describing one screenshot: the request, the two attempts, the strict
// reading and cleaning of the reply, and the price check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "pipeline/frames/understanding.hpp"
#include "util/base64.hpp"
#include "writing/validate.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fu = pipeline::frames::understanding;
using ai::types::ImagePart;
using ai::types::ProviderError;
using ai::types::TextPart;

namespace {

// Adds nothing to VisionTest; its scripted model, route() and project folder are what the tests
// below use.
class Describe : public VisionTest {};

}  // namespace

TEST_F(Describe, RequestHoldsTheShrunkPictureThenThePrompt) {
    // Wider than the 896 pixels that are sent at most, so it has to be shrunk: 720 x 896 / 1280
    // gives the height of 504 expected below.
    auto big = add_frame(500, pictures::blocks(1280, 720, 1));
    model->push(reply(described("A chart of sales")));
    auto d = fu::describe(route(), project / big.path, "en");
    ASSERT_TRUE(d.ok()) << d.error().display();
    auto reqs = model->requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    ASSERT_EQ(req.messages.size(), 1u);
    ASSERT_EQ(req.messages[0].parts.size(), 2u);
    // The position is part of the check: std::get throws if the first part is not the picture or
    // the second not the text.
    const auto& img = std::get<ImagePart>(req.messages[0].parts[0]);
    EXPECT_FALSE(std::get<TextPart>(req.messages[0].parts[1]).text.empty());
    auto bytes = base64::decode(img.base64);
    ASSERT_TRUE(bytes.has_value());
    auto sent = image::decode(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->width, 896u);
    EXPECT_EQ(sent->height, 504u);
    EXPECT_FALSE(req.system.has_value());
    ASSERT_TRUE(req.schema.has_value());
    EXPECT_EQ(req.schema->name, "frame");
    // Settings of the first attempt. The next test pins the different ones used for the second.
    EXPECT_EQ(req.temperature, 0.0f);
    EXPECT_EQ(req.max_tokens, 250u);
    EXPECT_TRUE(req.light);

    // A picture 896 pixels wide goes byte for byte.
    auto narrow = add_frame(1000, pictures::blocks(896, 504, 2));
    model->push(reply(described("Another")));
    ASSERT_TRUE(fu::describe(route(), project / narrow.path, "en").ok());
    // The model keeps earlier requests, so index 1 is this call. Equal base64 shows that the file
    // was sent as it is, without being decoded and encoded again.
    EXPECT_EQ(std::get<ImagePart>(model->requests()[1].messages[0].parts[0]).base64,
              base64::encode(files::read_bytes(project / narrow.path).value()));
}

// A failed attempt is followed by at most one more, and the error returned is that of the last
// attempt made.
TEST_F(Describe, TwoAttemptsAndWhichErrorsEndThem) {
    auto f = add_frame(500, pictures::blocks(320, 180, 1));
    const auto file = project / f.path;
    // Blank caption, then a good reply with the second attempt's settings.
    model->push(reply(described("   ")));
    model->push(reply(described("Fine")));
    auto ok = fu::describe(route(), file, "en");
    ASSERT_TRUE(ok.ok());
    // The retry raises the temperature from 0 to 0.4 and the token limit from 250 to 1000.
    EXPECT_EQ(model->requests()[1].temperature, 0.4f);
    EXPECT_EQ(model->requests()[1].max_tokens, 1000u);

    struct Case {
        std::vector<ai::types::ProviderResult<ai::types::Completion>> replies;
        std::size_t calls;
        ProviderError expected;
    };
    // An auth error ends it after one call; a network error or an unusable reply earns a second.
    // JSON inside a code fence and JSON without usefulness both count as unusable. In the last two
    // rows the two attempts fail differently, which shows that the second error wins.
    const Case cases[] = {
        {{ProviderError::auth("bad key")}, 1, ProviderError::auth("bad key")},
        {{ProviderError::network("down"), ProviderError::network("still down")}, 2, ProviderError::network("still down")},
        {{reply("```json\n" + described("x") + "\n```"), reply(described(""))}, 2, ProviderError::bad_output("empty caption")},
        {{reply(R"({"caption":"x","frame_type":"slide"})"), ProviderError::other("no vision")}, 2,
         ProviderError::other("no vision")},
    };
    for (const auto& c : cases) {
        // A new model for each case starts the request count at zero, and use() has to be called
        // again so that route() leads to it.
        model = std::make_shared<ScriptedProvider>("local", false);
        use(model);
        for (const auto& r : c.replies) model->push(r);
        auto got = fu::describe(route(), file, "en");
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.expected);
        EXPECT_EQ(model->requests().size(), c.calls);
    }
    auto gone = fu::describe(route(), project / "frames" / "missing.jpg", "en");
    ASSERT_FALSE(gone.ok());
    // A picture that cannot be read is reported under the same kind as an unusable reply.
    EXPECT_EQ(gone.error().kind(), ProviderError::Kind::BadOutput);
}

TEST(DescribeReply, StrictReadingAndCleaning) {
    struct Case {
        std::string text;
        bool ok;
        fu::Described expected;
    };
    // Parsing decides ok, and normalise() then cleans the values. Usefulness is clamped, 1.7 to
    // 1.0 and -0.2 to 0.0, and person_talking is capped at 0.3 even when the model says 0.9. Frame
    // types are case-sensitive, so "Slide" becomes other. An array is read by position.
    // visible_text may be left out but not null, and a repeated key, a number in quotes or words
    // before the JSON are refused.
    const Case cases[] = {
        {R"({"caption":"  A   chart\nof  sales ","frame_type":"slide","visible_text":" Q3 | Revenue ","usefulness":1.7})",
         true, {"A chart of sales", "slide", "Q3 | Revenue", 1.0}},
        {R"({"caption":"x","frame_type":"Slide","usefulness":-0.2})", true, {"x", "other", "", 0.0}},
        {R"({"caption":"x","frame_type":"person_talking","usefulness":0.9,"extra":1})", true, {"x", "person_talking", "", 0.3}},
        {R"(["x","diagram","Q3;Revenue",0.5])", true, {"x", "diagram", "Q3 | Revenue", 0.5}},
        {R"({"caption":"x","frame_type":"slide"})", false, {}},
        {R"({"caption":"x","frame_type":"slide","usefulness":"0.5"})", false, {}},
        {R"({"caption":"x","frame_type":"slide","visible_text":null,"usefulness":0.5})", false, {}},
        {R"({"caption":"x","caption":"y","frame_type":"slide","usefulness":0.5})", false, {}},
        {R"(Here: {"caption":"x","frame_type":"slide","usefulness":0.5})", false, {}},
    };
    for (const auto& c : cases) {
        auto r = fu::parse_described(c.text);
        ASSERT_EQ(r.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(fu::normalise(r.value()), c.expected) << c.text;
        }
    }
    // JSON cannot carry NaN, so the value is built by hand. It settles on the middle, 0.5, where
    // clamping by comparison would not catch it.
    fu::Described nan{"x", "slide", "", std::nan("")};
    EXPECT_EQ(fu::normalise(nan).usefulness, 0.5);
}

TEST(Prices, WhatCountsAsAPriceAndCanonicalNumbers) {
    // A price needs a digit together with a currency sign or an upper-case code, on either side of
    // the number.
    for (const char* yes : {"$49", "12 EUR", "£3", "5€", "USD 1,299"}) EXPECT_TRUE(fu::has_price(yes)) << yes;
    for (const char* no : {"EUR", "five dollars", "12 usd", "$ and £"}) EXPECT_FALSE(fu::has_price(no)) << no;
    // Three digits after a comma mark thousands (1299) and two mark decimals (12.99). A separator
    // that repeats, as in 1.000.000, is grouping as well.
    EXPECT_EQ(writing::validate::numbers_in("1,299 and 12,99 and 1,299.50 and 1.000.000 and 7", "en"),
              (std::vector<std::string>{"1299", "12.99", "1299.50", "1000000", "7"}));
}

TEST(Prices, SettlingTheVisibleText) {
    const std::string phrase(fu::kUnreadablePrice);
    // visible is the text from the description; first and second are the two separate price
    // readings it is settled against.
    struct Case {
        std::string visible;
        std::vector<std::string> first, second;
        std::string expected;
    };
    // Where both readings agree, their price replaces the one in the text; where they differ or
    // are empty, the phrase does. Pieces between bars are settled one by one. "$10-$20" is a
    // single piece with only one price confirmed, so all of it goes. With $49 and $99 against one
    // agreed $59, nothing tells which piece it belongs to, so both go.
    const Case cases[] = {
        {"Pro plan | $49 / month", {"$49"}, {"$49"}, "Pro plan | $49 / month"},
        {"Pro plan | $49 / month", {"$59"}, {"$59"}, "Pro plan | $59 / month"},
        {"Pro plan | $49 / month", {"$49"}, {"$59"}, "Pro plan | " + phrase},
        // The reading's own digits are used: 1,299 becomes 1,199.
        {"1,299 USD", {"1,199 USD"}, {"1,199 USD"}, "1,199 USD"},
        // The agreed $10 is the first piece's; it does not make B $10.
        {"A $10 | B $20", {"$10"}, {"$10"}, "A $10 | " + phrase},
        {"$10-$20", {"$10"}, {"$10"}, phrase},
        {"Pro | $49 | $99", {"$59"}, {"$59"}, "Pro | " + phrase + " | " + phrase},
        {"Pro plan | $49", {}, {}, "Pro plan | " + phrase},
    };
    for (const auto& c : cases) EXPECT_EQ(fu::settle_prices(c.visible, c.first, c.second, "en"), c.expected) << c.visible;

    // The screen's prices are read in the video's language: in German,
    // Spanish and Italian "1.299" is the 1299 both readings give, in French
    // "1 299" is; read as English neither would be.
    struct Spoken {
        const char* language;
        std::string visible;
        std::string expected;
    };
    // In the last row English reads "1.299" as a little over one, which differs from the agreed
    // 1299, so the readings' own form is written in its place.
    const Spoken spoken[] = {
        {"de", "Pro-Tarif | 1.299 € im Jahr", "Pro-Tarif | 1.299 € im Jahr"},
        {"es", "Plan Pro | 1.299 € al año", "Plan Pro | 1.299 € al año"},
        {"it", "Piano Pro | 1.299 € all'anno", "Piano Pro | 1.299 € all'anno"},
        {"fr", "Offre Pro | 1 299 € par an", "Offre Pro | 1 299 € par an"},
        {"en", "Offre Pro | 1 299 € par an", "Offre Pro | " + phrase},
        {"en", "Pro-Tarif | 1.299 € im Jahr", "Pro-Tarif | 1299 € im Jahr"},
    };
    for (const auto& c : spoken)
        EXPECT_EQ(fu::settle_prices(c.visible, {"1299 €"}, {"1299 €"}, c.language), c.expected) << c.language;
}

// A price in the described text leads to two more calls that read only prices, three in all.
TEST_F(Describe, PricesAreReadTwiceAtTwoSizes) {
    auto f = add_frame(500, pictures::blocks(400, 200, 3));
    model->push(reply(described("Pricing page", "screen_recording", "Pro plan | $49 / month")));
    model->push(reply(R"({"prices":["$59"]})"));
    // The same answer as the reply before it, but as an array by position instead of an object;
    // both forms must be understood.
    model->push(reply(R"([["$59"]])"));
    auto d = fu::describe(route(), project / f.path, "en");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->visible_text, "Pro plan | $59 / month");
    auto reqs = model->requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Measures the picture that was actually sent, by decoding the request's own bytes.
    auto size_of = [](const ai::types::CompletionRequest& r) {
        auto b = base64::decode(std::get<ImagePart>(r.messages[0].parts[0]).base64);
        return image::dimensions(std::string(b->begin(), b->end())).value();
    };
    EXPECT_EQ(size_of(reqs[1]), (std::pair<uint32_t, uint32_t>{400, 200}));
    // The second reading gets the picture enlarged 1.75 times, 400 x 200 to 700 x 350, so the two
    // readings do not see identical input.
    EXPECT_EQ(size_of(reqs[2]), (std::pair<uint32_t, uint32_t>{700, 350}));
    EXPECT_EQ(reqs[1].schema->name, "prices");
    EXPECT_EQ(reqs[1].max_tokens, 1000u);

    // A failed second reading: every price piece becomes the phrase.
    model->push(reply(described("Pricing page", "screen_recording", "Pro plan | $49 / month")));
    model->push(reply(R"({"prices":["$49"]})"));
    // One reading is not enough, even though its $49 matches the text. The description itself
    // still succeeds and only the price is lost.
    model->push(ProviderError::network("down"));
    auto failed = fu::describe(route(), project / f.path, "en");
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed->visible_text, "Pro plan | " + std::string(fu::kUnreadablePrice));
}
