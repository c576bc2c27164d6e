// The FAQ top-up: the screening of proposed items, and the one call against
// an OpenAI-style provider stand-in on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs/runner.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/write/faq.hpp"
#include "checks/fixture.hpp"
#include "write/fixture.hpp"

namespace clipwren::pipeline::write::faq {
namespace {

// English with no product named. The tests on language and product build their own Subject.
const ::clipwren::pipeline::checks::ground::Subject kEnglish{"en", "", ""};

using namespace clipwren::testing::write;
using clipwren::testing::Scripted;
using jobs::model::ContentType;
using Json = nlohmann::json;
using Items = std::vector<FaqItem>;

// The text that answers must be backed by. Its figures are 3 and 12, and the last sentence is
// seven invented words that the coverage rows count against.
const std::string kArticle =
    "Boardly keeps every project board in sync across devices. The free plan holds 3 boards and the team plan costs "
    "12 dollars per month. Exports produce spreadsheet files with every column. Offline editing does not exist yet. "
    "Alphaone betatwo gammathree deltafour epsilonfive zetasix etaseven.";

TEST(FaqUsable, ScreensEachItem) {
    struct Row {
        const char* name;
        FaqItem item;
        bool first_person;
        std::optional<FaqItem> want;  // none: dropped
    };
    // Every word and the figure 12 stand in the article, so in the rows that use this answer the
    // question decides the outcome.
    const std::string good = "The team plan costs 12 dollars per month.";
    // Length is counted after blanks are tidied: "Is it free?" has 11 characters and fails, and
    // one space more makes 12 and passes. Questions and answers are both screened for first
    // person, and talk of "my review" is refused even where first person is allowed. A question at
    // the start of an answer is cut off and the rest is kept. In the last coverage row six of ten
    // stems are found, 0.6.
    const Row rows[] = {
        {"kept", {"How much is Boardly?", good}, false, FaqItem{"How much is Boardly?", good}},
        {"11 characters", {"Is it free?", good}, false, std::nullopt},
        {"12 characters", {"Is it free ?", good}, false, FaqItem{"Is it free ?", good}},
        {"no question mark", {"How much is Boardly", good}, false, std::nullopt},
        {"blank ends and runs", {"  How much\n is   Boardly?\n ", good}, false, FaqItem{"How much is Boardly?", good}},
        {"four words", {"How much is Boardly?", "Twelve dollars per month."}, false, std::nullopt},
        {"leading question dropped", {"How much is Boardly?", "Is it cheap? " + good}, false,
         FaqItem{"How much is Boardly?", good}},
        {"first person", {"How much did I pay for Boardly?", good}, false, std::nullopt},
        {"first person allowed", {"How much did I pay for Boardly?", good}, true,
         FaqItem{"How much did I pay for Boardly?", good}},
        {"about the reviewer", {"What did the test show?", "In my review the exports produce spreadsheet files."},
         true, std::nullopt},
        {"not in the article", {"Does Boardly support webhooks?", "Webhooks trigger integrations with calendars and chat."},
         false, std::nullopt},
        // 7 of its 10 stems are in the article: exactly 0.7 stays
        {"coverage 0.7", {"What are the seven words?", "Alphaone betatwo gammathree deltafour epsilonfive zetasix etaseven thetaeight iotanine kappaten."},
         false, FaqItem{"What are the seven words?", "Alphaone betatwo gammathree deltafour epsilonfive zetasix etaseven thetaeight iotanine kappaten."}},
        {"coverage below 0.7", {"What are the six words?", "Alphaone betatwo gammathree deltafour epsilonfive zetasix thetaeight iotanine kappaten lambda."},
         false, std::nullopt},
        // the stems are all there, the figure is not
        {"invented number", {"How much is Boardly?", "The team plan costs 15 dollars per month."}, false, std::nullopt},
    };
    for (const auto& r : rows) {
        // One item at a time and no existing questions, so the screening for duplicates cannot
        // play a part.
        auto kept = usable({r.item}, {}, kArticle, r.first_person, kEnglish);
        if (!r.want) {
            EXPECT_TRUE(kept.empty()) << r.name;
        } else {
            ASSERT_EQ(kept.size(), 1u) << r.name;
            // Compares the whole item, so the tidied question and the shortened answer are checked
            // along with the decision to keep it.
            EXPECT_EQ(kept[0], *r.want) << r.name;
        }
    }
}

// The top-up's answers are cut and cleaned in the article's language, and the
// product's own words are no leak.
TEST(FaqUsable, InTheArticlesLanguageAndAboutItsProduct) {
    const std::string speaker = "The Soundcore speaker lasts 10 hours on a charge and pairs in seconds.";
    // The product is a speaker, so "the speaker" in the answer means the device. Without that in
    // the subject the words could be taken for the person in the video.
    const checks::ground::Subject sound{"en", "Soundcore Motion 300", "bluetooth speaker"};
    auto kept = usable({{"How long does the speaker last?", "The speaker lasts 10 hours on a charge."}}, {}, speaker,
                       false, sound);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].answer, "The speaker lasts 10 hours on a charge.");
    // The point in "ca." ends no sentence in German. An answer split by English rules could be cut
    // there, so the test wants both sentences back unchanged.
    const std::string german = "Der Akku hält ca. zehn Stunden. Danach lädt er in zwei Stunden wieder auf.";
    kept = usable({{"Wie lange hält der Akku durch?", "Der Akku hält ca. zehn Stunden. Danach lädt er in zwei Stunden."}},
                  {}, german, false, checks::ground::Subject{"de", "", ""});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].answer, "Der Akku hält ca. zehn Stunden. Danach lädt er in zwei Stunden.");
}

// An answer keeps the article's figures as the article's language reads
// them: a comma or a point before three digits is a decimal mark in one
// language and groups thousands in another.
TEST(FaqUsable, FiguresReadInTheArticlesLanguage) {
    // Each row gives an article, one item and whether it is kept. The language goes into the
    // subject, which decides how the figures on both sides are read.
    struct Row {
        const char* language;
        std::string article;
        FaqItem item;
        bool kept;
    };
    // Apart from the figure, the words of each answer come from its article, so the figure alone
    // decides. That is why some answers end in an odd "par an" or "al año". In English "1,500"
    // backs 1500 and "1.500" does not match it; in German it is the other way round. French groups
    // with a space, and its "2,125" is a decimal that must not back 2125.
    const Row rows[] = {
        {"en", "The Pro plan costs 1,500 dollars a year and stores 1.5 GB per project.",
         {"How much is the Pro plan?", "The Pro plan costs 1500 dollars a year."}, true},
        {"en", "The Pro plan costs 1,500 dollars a year and stores 1.5 GB per project.",
         {"How much is the Pro plan?", "The Pro plan costs 1.500 dollars a year."}, false},
        {"en", "The exported file takes 2.125 GB on the disk.",
         {"How large is the exported file?", "The exported file takes 2125 GB on the disk."}, false},
        {"de", "Der Pro-Tarif kostet 1.500 Euro im Jahr und speichert 1,5 GB pro Projekt.",
         {"Was kostet der Pro-Tarif?", "Der Pro-Tarif kostet 1500 Euro im Jahr."}, true},
        {"de", "Der Pro-Tarif kostet 1.500 Euro im Jahr und speichert 1,5 GB pro Projekt.",
         {"Was kostet der Pro-Tarif?", "Der Pro-Tarif kostet 1,500 Euro im Jahr."}, false},
        {"de", "Der Pro-Tarif kostet 1.500 Euro im Jahr und speichert 1,5 GB pro Projekt.",
         {"Wie viel speichert der Pro-Tarif?", "Der Pro-Tarif speichert 1,5 GB pro Projekt."}, true},
        {"fr", "L'offre Pro coûte 1 500 euros par an et le fichier pèse 2,125 Go.",
         {"Combien coûte l'offre Pro ?", "L'offre Pro coûte 1500 euros par an."}, true},
        {"fr", "L'offre Pro coûte 1 500 euros par an et le fichier pèse 2,125 Go.",
         {"Combien pèse le fichier exporté ?", "Le fichier pèse 2125 Go par an."}, false},
        {"es", "El plan Pro cuesta 1.500 euros al año y el archivo ocupa 2,125 GB.",
         {"¿Cuánto cuesta el plan Pro?", "El plan Pro cuesta 1500 euros al año."}, true},
        {"es", "El plan Pro cuesta 1.500 euros al año y el archivo ocupa 2,125 GB.",
         {"¿Cuánto ocupa el archivo?", "El archivo ocupa 2125 GB al año."}, false},
        {"it", "Il piano Pro costa 1.500 euro all'anno e il file occupa 2,125 GB.",
         {"Quanto costa il piano Pro?", "Il piano Pro costa 1500 euro all'anno."}, true},
        {"it", "Il piano Pro costa 1.500 euro all'anno e il file occupa 2,125 GB.",
         {"Quanto occupa il file?", "Il file occupa 2125 GB all'anno."}, false},
    };
    for (const auto& r : rows) {
        const checks::ground::Subject subject{r.language, "", ""};
        const auto kept = usable({r.item}, {}, r.article, false, subject);
        // The message prints the language and the answer, because several rows share one article.
        EXPECT_EQ(kept.size(), r.kept ? 1u : 0u) << r.language << ": " << r.item.answer;
    }
}

TEST(FaqUsable, NearDuplicateQuestions) {
    const std::string a = "The free plan holds 3 boards.";
    // Existing questions are used for comparison and are not part of what usable returns.
    const Items existing = {{"How many boards does the free plan hold?", a}};
    // The first candidate repeats the existing question with one word added. The third repeats the
    // second, so candidates are also compared with those kept before them, and the earlier one
    // wins.
    auto kept = usable({{"How many boards does the free plan hold today?", a},
                        {"Does Boardly work offline at all?", "Offline editing does not exist yet."},
                        {"Can Boardly work offline at all?", "Offline editing does not exist yet."}},
                       existing, kArticle, false, kEnglish);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].question, "Does Boardly work offline at all?");
}

TEST(FaqReply, ObjectOrPositional) {
    // As with the extra lists, an unknown key is skipped.
    auto o = Reply::from_json_value(Json{{"faq", {{{"question", "Q?"}, {"answer", "A."}}}}, {"other", 1}});
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o.value().faq, (Items{{"Q?", "A."}}));
    // In the positional form the outer array stands for the reply's fields, so its one element is
    // the whole list of items, not an item.
    auto a = Reply::from_json_value(Json::array({Json::array({{{"question", "Q?"}, {"answer", "A."}}})}));
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a.value().faq.size(), 1u);
    // The faq key is required here, whereas the reader of the extra lists accepts a missing list.
    EXPECT_FALSE(Reply::from_json_value(Json::object()).ok());
    EXPECT_NE(Reply::from_json_value(Json(5)).error().find("struct Reply"), std::string::npos);
}

class FaqEnsure : public clipwren::testing::CheckingTest {
protected:
    // The facts are spread on purpose: boards and prices stand in the intro, offline editing in
    // the conclusion, and exports alone in the section. Leaving out the framing or the section
    // then changes which items can be backed. The base class is set up first.
    void SetUp() override {
        CheckingTest::SetUp();
        article.title = "Boardly review";
        article.summary = "Boardly keeps every project board in sync across devices.";
        article.intro = "The free plan holds 3 boards and the team plan costs 12 dollars per month.";
        article.conclusion = "Offline editing does not exist yet.";
        article.sections = {section("s1", {para("Exports produce spreadsheet files with every column.")})};
    }

    // Each call gets a fresh context but works on the same article, so FAQ items added by one run
    // are still there for the next unless a test clears them.
    Result<void, jobs::runner::StageError> run(checks::notes::Framing framing = checks::notes::Framing::checked) {
        auto c = ctx();
        return ensure(*router, c, article, framing, kEnglish);
    }

    // Six items, one more than the five a FAQ is filled up to, so a full reply also shows where
    // the adding stops.
    static Items good_items() {
        return {{"How much does the Boardly team plan cost?", "The team plan costs 12 dollars per month."},
                {"How many boards does the free plan hold?", "The free plan holds 3 boards in total."},
                {"Can Boardly export spreadsheets?", "Exports produce spreadsheet files with every column."},
                {"Does Boardly support offline editing?", "Offline editing does not exist yet in Boardly."},
                {"Does Boardly sync boards between devices?", "Boardly keeps every project board in sync across devices."},
                {"What is Boardly for?", "Boardly keeps every project board in sync across every device."}};
    }

    // Wraps the items in the object form, as the text of a scripted model answer.
    static Scripted faq_reply(const Items& items) {
        Json list = Json::array();
        for (const auto& i : items) list.push_back({{"question", i.question}, {"answer", i.answer}});
        return clipwren::testing::reply(Json{{"faq", list}}.dump());
    }

    Article article;
};

TEST_F(FaqEnsure, SkipsWithoutACall) {
    const auto base = article;
    // These two types get no FAQ top-up, even though the FAQ is empty.
    for (auto type : {ContentType::podcast, ContentType::interview}) {
        job.options.content_type = type;
        ASSERT_TRUE(run().ok());
    }
    job.options.content_type = ContentType::review;
    job.options.skip_review = true;
    ASSERT_TRUE(run().ok());
    // Switched back so that the last case rests on the three existing items alone.
    job.options.skip_review = false;
    // Three items are enough to skip the request. They would fail the screening themselves, but
    // existing items are just counted.
    article.faq = {{"A?", "a"}, {"B?", "b"}, {"C?", "c"}};
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(article.faq.size(), 3u);
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(FaqEnsure, EmptyFaqAsksForSevenAndTakesFive) {
    Items reply = good_items();
    // The two bad items go in right after the first good one. The second position counts the item
    // already inserted, so they end up at index 1 and 2.
    reply.insert(reply.begin() + 1, {"Is it free?", "The free plan holds 3 boards."});                   // too short
    reply.insert(reply.begin() + 2, {"How much is the team plan?", "The team plan costs 15 dollars per month."});  // invented
    server.push(faq_reply(reply));
    ASSERT_TRUE(run().ok());
    // Of eight proposed items two are dropped and five of the remaining six are taken. The dropped
    // ones use up no places, which is why the second entry is the question about boards.
    ASSERT_EQ(article.faq.size(), 5u);
    EXPECT_EQ(article.faq[0].question, "How much does the Boardly team plan cost?");
    EXPECT_EQ(article.faq[1].question, "How many boards does the free plan hold?");
    EXPECT_EQ(article.faq[4].question, "Does Boardly sync boards between devices?");

    ASSERT_EQ(server.count(), 1u);
    const Json body = server.last().json();
    EXPECT_EQ(server.last().path, "/v1/chat/completions");
    // The expected value is the float 0.3 widened to double. The double 0.3 is a different number
    // and would not match within the few units this comparison allows.
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3f);
    // The limit may be sent under either of two names. The test asks with contains first, since
    // reading an absent key from a const Json is undefined.
    const Json tokens = body.contains("max_tokens") ? body["max_tokens"] : body["max_completion_tokens"];
    EXPECT_EQ(tokens, 1500);
    // A first attempt has two messages; a repair attempt would carry more.
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    const std::string prompt = clipwren::testing::prompt_of(server.last());
    // Five places are free and two spare questions are asked for, so some may fail the screening:
    // 5 + 2 = 7.
    EXPECT_NE(prompt.find("Write 7 questions"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("already in the FAQ"), std::string::npos);
    // Each heading once: the template prints it, the section's text starts under it.
    EXPECT_NE(prompt.find("## Heading s1\nExports produce spreadsheet files"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("Heading s1\nHeading s1"), std::string::npos) << prompt;
}

TEST_F(FaqEnsure, TwoItemsAskForFiveAndAddAtMostThree) {
    // Two items leave three places, and with two spare that makes the 5 questions the prompt asks
    // for.
    article.faq = {{"How much does the Boardly team plan cost?", "The team plan costs 12 dollars per month."},
                   {"Is there a free plan?", "The free plan holds 3 boards."}};
    Items reply = good_items();  // its first repeats an existing question
    server.push(faq_reply(reply));
    ASSERT_TRUE(run().ok());
    ASSERT_EQ(article.faq.size(), 5u);
    // The first proposed question is already in the FAQ and is skipped, so the three places go to
    // the second, third and fourth. The existing items stay in front.
    EXPECT_EQ(article.faq[2].question, "How many boards does the free plan hold?");
    EXPECT_EQ(article.faq[4].question, "Does Boardly support offline editing?");
    const std::string prompt = clipwren::testing::prompt_of(server.last());
    EXPECT_NE(prompt.find("Write 5 questions"), std::string::npos);
    EXPECT_NE(prompt.find("These questions are already in the FAQ, so ask others:"), std::string::npos);
    EXPECT_NE(prompt.find("- Is there a free plan?"), std::string::npos);
}

TEST_F(FaqEnsure, UnusableAnswersLeaveTheFaq) {
    article.faq = {{"Is there a free plan?", "The free plan holds 3 boards."}};
    // Broken JSON first, then valid JSON without the faq key. Both count as unusable, and after
    // the second one the stage still succeeds with the FAQ as it was.
    server.push(clipwren::testing::reply("{\"faq\": [ not json"));
    server.push(clipwren::testing::reply("{\"questions\": []}"));
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(article.faq.size(), 1u);
    ASSERT_EQ(server.count(), 2u);
    // the second attempt carries the first answer and the repair request
    EXPECT_GE(server.last().json()["messages"].size(), 4u);

    // every item dropped: the FAQ stays, the stage goes on
    server.push(faq_reply({{"Why?", "Because."}, {"Does Boardly do webhooks?", "Webhooks trigger many integrations easily."}}));
    // Here the reply is well formed, but "Why?" is too short and nothing in the article backs the
    // webhooks.
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(article.faq.size(), 1u);
}

TEST_F(FaqEnsure, OnlyCheckedTextIsShownAndBacksAnAnswer) {
    // A second section nobody could check, and a framing whose check gave no usable answer.
    auto unchecked = section("s2", {para("Boardly imports tasks from every calendar app on the market.")});
    // The note among its warnings is what marks a section as unchecked, so the fixed constant is
    // used and not a text of the test's own.
    unchecked.warnings.push_back(std::string(pipeline::checks::ground::kUncheckedNote));
    article.sections.push_back(unchecked);
    // Each item rests on one source: the first on the unchecked section, the second on the intro,
    // the third on the checked section.
    const Items reply = {{"Can Boardly import calendar tasks?", "Boardly imports tasks from every calendar app on the market."},
                         {"How many boards does the free plan hold?", "The free plan holds 3 boards in total."},
                         {"Can Boardly export spreadsheets?", "Exports produce spreadsheet files with every column."}};
    server.push(faq_reply(reply));
    ASSERT_TRUE(run(checks::notes::Framing::unchecked).ok());
    // Only the item the checked section backs is added.
    ASSERT_EQ(article.faq.size(), 1u);
    EXPECT_EQ(article.faq[0].question, "Can Boardly export spreadsheets?");
    const std::string prompt = clipwren::testing::prompt_of(server.last());
    // Unchecked text is kept out of the prompt as well as out of the evidence. Otherwise the model
    // would spend questions on facts that the screening then drops.
    EXPECT_EQ(prompt.find("calendar app"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("The free plan holds 3 boards"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("Exports produce spreadsheet files"), std::string::npos) << prompt;

    // A checked framing is evidence again.
    article.faq.clear();
    // The same three items are offered again, so the difference in outcome comes from the framing
    // alone.
    server.push(faq_reply(reply));
    ASSERT_TRUE(run(checks::notes::Framing::checked).ok());
    // The intro now backs the question about boards. The calendar item is still dropped, because
    // its section remains unchecked.
    ASSERT_EQ(article.faq.size(), 2u);
    EXPECT_EQ(article.faq[0].question, "How many boards does the free plan hold?");
}

TEST_F(FaqEnsure, ProviderFailuresEndTheStage) {
    // A refusal is fatal, so the stage ends with an error here, while an unusable answer lets it
    // go on. The article is left without items.
    server.push(clipwren::testing::refused());
    auto denied = run();
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().kind, jobs::runner::StageError::Kind::fatal);
    EXPECT_TRUE(article.faq.empty());

    // a server error: the worker runs the stage again
    server.push(Scripted::body(503, R"({"error":{"message":"overloaded"}})"));
    auto busy = run();
    ASSERT_FALSE(busy.ok());
    // The kind is what separates the two failures for the caller: fatal for the refusal, transient
    // for the 503. The FAQ is unchanged, so a later run starts from the same article.
    EXPECT_EQ(busy.error().kind, jobs::runner::StageError::Kind::transient);
    EXPECT_TRUE(article.faq.empty());
}

}  // namespace
}  // namespace clipwren::pipeline::write::faq
