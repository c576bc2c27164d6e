// The extra lists: their reader, their cleaning and the extra sections.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jobs/model.hpp"
#include "pipeline/write/extras.hpp"
#include "pipeline/write/fixed_texts.hpp"
#include "pipeline/llm.hpp"
#include "checks/fixture.hpp"
#include "write/fixture.hpp"

namespace clipwren::pipeline::write::extras {
namespace {

// English with the other two fields empty; the language test further down builds its own Subject
// for each row.
const ::clipwren::pipeline::checks::ground::Subject kEnglish{"en", "", ""};

using namespace clipwren::testing::write;
using jobs::model::ContentType;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Sections that need no times take 0 for both. The shared helper makes the heading from the id, so
// "s1" gets "Heading s1", which the at-a-glance expectation relies on.
ArticleSection sec(std::string id, std::vector<Block> blocks, std::int64_t start = 0, std::int64_t end = 0) {
    return clipwren::testing::write::section(std::move(id), std::move(blocks), start, end);
}

// Leaves the excerpt empty and the time at 0. Tests that look at the excerpts sent to the model
// spell out all four Verdict fields instead.
Verdict point(std::string kind, std::string statement) { return Verdict{std::move(kind), std::move(statement), "", 0}; }

TEST(ExtrasReply, ObjectAndArrayForms) {
    Json arrays = Json::array();
    // Each of the twelve lists holds one item that carries its own position, so the checks below
    // show which field a position fills: 0 is pros, 2 is bestFor and 11, the last, is whatsNew.
    for (int i = 0; i < 12; ++i) arrays.push_back(Json::array({"item " + std::to_string(i)}));
    auto r = ExtrasReply::from_json_value(arrays);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().pros, Strings{"item 0"});
    EXPECT_EQ(r.value().best_for, Strings{"item 2"});
    EXPECT_EQ(r.value().whats_new, Strings{"item 11"});

    // Even an empty thirteenth list is refused: the count of elements decides, not what they hold.
    arrays.push_back(Json::array());
    EXPECT_FALSE(ExtrasReply::from_json_value(arrays).ok());  // thirteen elements
    // A positional reply may stop early. The one list given goes to pros and the fields after it
    // stay empty.
    auto short_array = ExtrasReply::from_json_value(Json::array({Json::array({"a"})}));
    ASSERT_TRUE(short_array.ok());
    EXPECT_EQ(short_array.value().pros, Strings{"a"});
    EXPECT_TRUE(short_array.value().whats_new.empty());

    // In the object form an unknown key is skipped whatever its type, here a number, and absent
    // lists stay empty.
    auto object = ExtrasReply::from_json_value(Json{{"takeaways", {"t"}}, {"other", 5}, {"whatsNew", {"n"}}});
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_EQ(object.value().takeaways, Strings{"t"});
    EXPECT_EQ(object.value().whats_new, Strings{"n"});
    EXPECT_TRUE(object.value().mentions.empty());

    // A list may be absent but not null, and one item that is not a string fails the whole reply.
    // A bare string or number is neither of the two accepted forms.
    for (const Json& bad : {Json{{"mentions", nullptr}}, Json{{"mentions", {"a", 3}}}, Json("lists"), Json(3)}) {
        auto e = ExtrasReply::from_json_value(bad);
        EXPECT_FALSE(e.ok()) << bad.dump();
    }
    EXPECT_NE(ExtrasReply::from_json_value(Json("lists")).error().find("struct ExtrasReply"), std::string::npos);

    // This case has to start from text. A Json object holds one value per key, so the second
    // "pros" would be gone before the reader saw it. The lambda turns the reader's out parameter
    // into the result type that read_text expects.
    auto twice = json::read_text<ExtrasReply>(R"({"pros": ["a"], "pros": ["b"]})", [](const json::Reader& rd, const json::Value& v) {
        ExtrasReply out;
        auto x = read_extras_reply(rd, v, out);
        if (!x.ok()) return json::JsonResult<ExtrasReply>(err(std::move(x).error()));
        return json::JsonResult<ExtrasReply>(std::move(out));
    });
    ASSERT_FALSE(twice.ok());
    EXPECT_NE(twice.error().message.find("duplicate field `pros`"), std::string::npos) << twice.error().message;
}

// `n` items that share no stem with each other.
Strings numbered(std::string_view what, int n) {
    // The letter added to the prefix sets the items apart: numbered("p", 9) runs from "pa" to
    // "pi". Keep n at 26 or less, or the suffix leaves the alphabet.
    Strings out;
    for (int i = 0; i < n; ++i) out.push_back(words(4, std::string(what) + static_cast<char>('a' + i)));
    return out;
}

TEST(CleanLists, CapsAndNearDuplicates) {
    ExtrasReply l;
    // Nine items here and one more put in front below make ten pros, cut to 7. Ten cons are cut to
    // 8, while ten takeaways all fit.
    l.pros = numbered("p", 9);
    l.cons = numbered("c", 10);
    l.takeaways = numbered("t", 10);
    l.best_for = {"Exports arrive as tidy spreadsheets every morning"};
    // The first two differ in one word, "every" against "each", which is close enough for the
    // later one to go. "A lot to do" and "And so on" have no stems to compare, so the first of
    // them stays and the second goes. "Billing" has a stem of its own.
    l.recap = {"Exports arrive as tidy spreadsheets every morning", "Exports arrive as tidy spreadsheets each morning",
               "A lot to do", "And so on", "Billing"};
    // Put at the front so that the cap can be seen to cut from the end: this item must survive as
    // the first of the seven.
    l.pros.insert(l.pros.begin(), "Exports arrive as tidy spreadsheets every morning");
    clean_lists(l, false, {}, kEnglish);
    EXPECT_EQ(l.pros.size(), 7u);
    EXPECT_EQ(l.pros.front(), "Exports arrive as tidy spreadsheets every morning");  // the same text in another list stays
    EXPECT_EQ(l.cons.size(), 8u);
    EXPECT_EQ(l.takeaways.size(), 10u);
    EXPECT_EQ(l.best_for.size(), 1u);
    // the near-repeat goes; two items without stems are near-duplicates of each other
    EXPECT_EQ(l.recap, (Strings{"Exports arrive as tidy spreadsheets every morning", "A lot to do", "Billing"}));
}

TEST(CleanLists, VoiceReviewerAndPresenter) {
    // One item for each way of speaking: first person, "the speaker", "the presenter" with a
    // capital, a name, and a plain statement that must survive in every row.
    const Strings items = {"I liked the quick export",  "The speaker liked the export", "The Presenter shows the export",
                           "Tovan shows the export",    "Exports run in the background"};
    struct Row {
        bool first_person;
        std::vector<checks::ground::Name> names;
        Strings want;
    };
    // "The Presenter" goes in all three rows, even where first person is allowed. "The speaker"
    // and "Tovan" go once a name is passed in. Without names both stay, since the cleaning has
    // nothing to tell it that they mean the person in the video.
    const Row rows[] = {
        {false, {}, {"The speaker liked the export", "Tovan shows the export", "Exports run in the background"}},
        {true, {}, {"I liked the quick export", "The speaker liked the export", "Tovan shows the export",
                    "Exports run in the background"}},
        {false, {{"Tovan", "Rell"}}, {"Exports run in the background"}},
    };
    // The same five items are cleaned afresh for each row, because clean_lists changes the lists
    // in place.
    for (const auto& r : rows) {
        ExtrasReply l;
        l.takeaways = items;
        clean_lists(l, r.first_person, r.names, kEnglish);
        EXPECT_EQ(l.takeaways, r.want) << r.first_person << r.names.size();
    }
}

TEST(Extras, ListItemsAndTimeLabels) {
    // Runs of blanks become one space and the ends are trimmed before the emptiness test, so an
    // item of blanks and a tab is dropped like an empty one.
    EXPECT_EQ(list({"  two   words  ", " \t ", "", "one"}), (Strings{"two words", "one"}));
    // Milliseconds are cut down to whole seconds, so 999 is still "00:00", and a negative time
    // counts as 0. The hour appears from 3600000 on and is not padded, while minutes and seconds
    // have two digits: 36061000 is 10 hours and 61 seconds, thus "10:01:01".
    const std::pair<std::int64_t, std::string> rows[] = {
        {0, "00:00"},          {65000, "01:05"},      {3599999, "59:59"},     {3600000, "1:00:00"},
        {3723000, "1:02:03"},  {36061000, "10:01:01"}, {-5000, "00:00"},      {999, "00:00"},
    };
    for (const auto& [ms, want] : rows) EXPECT_EQ(time_label(ms), want) << ms;
    // 95500 ms is 95 whole seconds, which gives the label "01:35". The chapters section itself is
    // placed at the end of the last body section, 120000, not at its start.
    std::vector<ArticleSection> body = {sec("s1", {}, 95500, 120000)};
    body[0].heading = "Setup";
    auto c = chapters(body);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->blocks[0].as<Block::List>()->items, Strings{"01:35 Setup"});
    EXPECT_EQ(c->start_ms, 120000);
    // With no body there is nothing to list, and both functions return no section instead of an
    // empty one.
    EXPECT_FALSE(chapters({}).has_value());
    EXPECT_FALSE(list_at_a_glance({}).has_value());
}

// Flattens the extras into one list with "body" as a marker, so a single comparison checks which
// sections exist, their order and the side of the body they are on.
std::vector<std::string> ids(const Extras& e) {
    std::vector<std::string> out;
    for (const auto& s : e.before) out.push_back(s.id);
    out.push_back("body");
    for (const auto& s : e.after) out.push_back(s.id);
    return out;
}

TEST(Extras, SectionsAndOrderByContentType) {
    ExtrasReply all;
    // Fills every list through the pointers all_lists returns. What is missing from a row below is
    // then missing because of the content type, not because its list was empty.
    for (auto* l : all_lists(all)) *l = {"Something the sections say about imports"};
    // Kinds are matched exactly: "Price" with a capital and the plural "negatives" count as
    // neither price nor negative, so their texts must not turn up in the news sections checked
    // below.
    const std::vector<Verdict> points = {point("negative", "Uploads over 2 GB fail"), point("limitation", "No offline mode"),
                                         point("price", "The team plan costs 12 dollars"), point("positive", "Fast"),
                                         point("Price", "Wrong kind"), point("negatives", "Wrong kind too")};
    std::vector<ArticleSection> body = {sec("s1", {para(60, "a")}, 0, 30000), sec("s2", {para(60, "b")}, 30000, 90000)};
    // A type with a price point does not get a pricing section for that alone: seo, for example,
    // shows just the takeaways. Where both sources add to one side, the sections made without a
    // model come first, as x-pricing before x-who in a review.
    const std::pair<ContentType, Strings> rows[] = {
        {ContentType::seo, {"x-takeaways", "body"}},
        {ContentType::review, {"x-pros-cons", "body", "x-pricing", "x-who"}},
        {ContentType::how_to, {"x-requirements", "body", "x-troubleshooting", "x-recap"}},
        {ContentType::listicle, {"body", "x-glance"}},
        {ContentType::course, {"x-objectives", "body", "x-recap"}},
        {ContentType::podcast, {"x-takeaways", "body", "x-chapters", "x-mentions"}},
        {ContentType::interview, {"x-guest", "x-takeaways", "body"}},
        {ContentType::news, {"x-new", "body", "x-issues", "x-pricing"}},
    };
    for (const auto& [type, want] : rows) {
        // Two steps: deterministic makes the sections that need no model, from the body and the
        // points, and assemble joins them with the sections made from the lists.
        auto e = assemble(type, false, all, points, body, deterministic(type, body, points), {}, kEnglish);
        EXPECT_EQ(ids(e), want) << static_cast<int>(type);
        // Extras have no time range of their own. Those before the body sit at 0, and those after
        // it start and end at 90000, the end of the last section, which keeps them in order with
        // the body.
        for (const auto& s : e.before) EXPECT_EQ(s.start_ms, 0);
        for (const auto& s : e.after) {
            EXPECT_EQ(s.start_ms, 90000);
            EXPECT_EQ(s.end_ms, 90000);
        }
    }
    auto news = deterministic(ContentType::news, body, points);
    // An assertion, not an expectation, because the lines below index both sections.
    ASSERT_EQ(news.after.size(), 2u);
    EXPECT_EQ(news.after[0].heading, "Known issues and limits");
    // Negatives and limitations share one list, in the order of the points. The positive point and
    // the two misspelt kinds are left out.
    EXPECT_EQ(news.after[0].blocks[0].as<Block::List>()->items, (Strings{"Uploads over 2 GB fail", "No offline mode"}));
    EXPECT_EQ(news.after[1].heading, "Pricing and availability");
    EXPECT_EQ(news.after[1].blocks[0].as<Block::List>()->items, Strings{"The team plan costs 12 dollars"});
    // The same price point gets a shorter heading in a review than in news.
    EXPECT_EQ(deterministic(ContentType::review, body, points).after[0].heading, "Pricing");
    // plain headings for the fast writer, which numbers them afterwards
    EXPECT_EQ(list_at_a_glance(body)->blocks[0].as<Block::List>()->items, (Strings{"Heading s1", "Heading s2"}));
    // without body sections, a section placed after the body gets time 0
    EXPECT_EQ(deterministic(ContentType::review, {}, points).after[0].start_ms, 0);
    // a how-to ignores the review and takeaway lists however filled
    auto how = assemble(ContentType::how_to, false, all, {}, body, {}, {}, kEnglish);
    for (const auto& s : how.before) EXPECT_NE(s.id, "x-takeaways");
    // Every list is filled here, yet a listicle uses none of them. Its at-a-glance section comes
    // from deterministic, which is replaced by an empty value in these two calls.
    EXPECT_EQ(assemble(ContentType::listicle, false, all, points, body, {}, {}, kEnglish).before.size(), 0u);
    EXPECT_EQ(assemble(ContentType::listicle, false, all, points, body, {}, {}, kEnglish).after.size(), 0u);

    // The headings are the article's language's own; English where it has none.
    struct Language {
        std::string language;
        Strings review;  // pros and cons, their sub-headings, pricing, who it is for
        std::string faq;
    };
    // The tags with a region, "pt-BR" and "nb-NO", must reach the Portuguese and Norwegian texts
    // although neither is written that way in the offered list of the next test. "sw" has no texts
    // and shows the fallback.
    const Language languages[] = {
        {"de", {"Vor- und Nachteile im Überblick", "Was gut funktioniert", "Was nicht funktioniert", "Preise",
                "Für wen ist es geeignet?"}, "Häufig gestellte Fragen"},
        {"ru", {"Плюсы и минусы вкратце", "Что работает", "Что не работает", "Цены", "Для кого это?"},
         "Часто задаваемые вопросы"},
        {"ja", {"長所と短所のまとめ", "良い点", "良くない点", "料金", "誰に向いているか"}, "よくある質問"},
        {"pt-BR", {"Prós e contras em resumo", "O que funciona", "O que não funciona", "Preços", "Para quem é?"},
         "Perguntas frequentes"},
        {"th", {"ข้อดีข้อเสียโดยสรุป", "สิ่งที่ทำได้ดี", "สิ่งที่ยังไม่ดี", "ราคา", "สำหรับใคร?"}, "คำถามที่พบบ่อย"},
        {"nb-NO", {"Fordeler og ulemper i korte trekk", "Dette fungerer", "Dette fungerer ikke", "Priser", "Hvem er den for?"},
         "Ofte stilte spørsmål"},
        {"sw", {"Pros and cons at a glance", "What works", "What does not", "Pricing", "Who is it for?"},
         "Frequently asked questions"},
    };
    for (const auto& l : languages) {
        const ::clipwren::pipeline::checks::ground::Subject subject{l.language, "", ""};
        // The language goes in by two ways: as an argument to deterministic for the pricing
        // heading, and inside the subject for the sections built from lists. Passing it by one way
        // alone would mix two languages in one article.
        auto e = assemble(ContentType::review, false, all, points, body,
                          deterministic(ContentType::review, body, points, l.language), {}, subject);
        ASSERT_EQ(ids(e), (Strings{"x-pros-cons", "body", "x-pricing", "x-who"})) << l.language;
        const auto& pros = e.before[0];
        // The section's blocks alternate sub-heading and list, so block 0 heads the pros and block
        // 2 the cons.
        EXPECT_EQ((Strings{pros.heading, pros.blocks[0].as<Block::Heading>()->text, pros.blocks[2].as<Block::Heading>()->text,
                           e.after[0].heading, e.after[1].heading}),
                  l.review)
            << l.language;
        // The FAQ heading belongs to no extra section, so it is read from the table of fixed texts
        // directly.
        EXPECT_EQ(fixed_texts::text_in(fixed_texts::Text::faq, l.language), l.faq) << l.language;
    }
}

// Every language the job offers writes its own headings, each of them distinct.
TEST(Extras, EveryOfferedLanguageHasItsOwnHeadings) {
    // Written out by hand: a language added to the job's choices has to be added here too, or its
    // headings go untested.
    constexpr std::string_view kOffered[] = {"en", "nl", "de", "fr", "es", "it", "pt", "sv", "da", "no", "fi",
                                             "pl", "cs", "tr", "ru", "uk", "ar", "he", "hi", "id", "ja", "ko",
                                             "zh", "vi", "th", "el", "ro", "hu", "bg", "hr", "sk", "sl", "ca"};
    // Takes faq to be the last enumerator and the values to run from 0 without gaps. A text added
    // after faq would not be looked at by the loop below.
    const auto count = static_cast<int>(fixed_texts::Text::faq) + 1;
    for (auto language : kOffered) {
        // Getting the code itself back from language_name is read as the sign of a language that
        // is not offered, which would mean this list is out of date.
        ASSERT_NE(::clipwren::pipeline::llm::language_name(language), language) << language << " is offered";
        std::set<std::string_view> seen;
        int english = 0;
        for (int t = 0; t < count; ++t) {
            const auto which = static_cast<fixed_texts::Text>(t);
            const auto text = fixed_texts::text_in(which, language);
            EXPECT_FALSE(text.empty()) << language << " " << t;
            // insert reports false when the set already holds the text, which catches two headings
            // with the same wording in one language.
            EXPECT_TRUE(seen.insert(text).second) << language << " repeats " << text;
            english += text == fixed_texts::text_in(which, "en") ? 1 : 0;
        }
        // One heading may read as the English one does, a whole table may not.
        if (language != "en") {
            // A language that falls back to English would match on every heading, so a limit of
            // one shared wording is enough to find a missing table.
            EXPECT_LT(english, 2) << language << " has English headings";
        }
    }
}

// One case for the pros and cons section. What is wanted is written as each sub-heading followed
// by the size of its list, so {"What works", "1"} means one pro and no cons part.
struct ReviewRow {
    const char* name;
    Strings pros, cons;
    std::vector<Verdict> points;
    bool first_person;
    // sub-headings and list sizes of "x-pros-cons"; empty: no such section
    Strings want;
};

TEST(Extras, ReviewConsTakeThePoints) {
    const auto blank = [] { return ExtrasReply{}; };
    // Eight is the number of cons that clean_lists lets through, so this list is already full when
    // the points are added.
    const Strings eight = numbered("s", 8);
    const std::vector<Verdict> three = {point("negative", "Uploads over two gigabytes fail"),
                                        point("limitation", "Offline editing does not exist"),
                                        point("limitation", "Offline editing does not exist")};
    // Negative and limitation points join the cons unless a con already says the same, or the
    // article is in the first person. With eight cons and three points the list reaches 11, past
    // the cleaning cap; the two identical points both count, since none of the eight covers them.
    const ReviewRow rows[] = {
        {"pros only", {"Imports finish quickly"}, {}, {}, false, {"What works", "1"}},
        {"a point fills empty cons", {}, {}, {point("negative", "Uploads over two gigabytes fail")}, false,
         {"What does not", "1"}},
        {"first person: no points", {}, {}, {point("negative", "Uploads over two gigabytes fail")}, true, {}},
        {"a covered point is not added", {}, {"Uploads over two gigabytes fail badly"},
         {point("negative", "Uploads over two gigabytes fail")}, false, {"What does not", "1"}},
        {"the cap is not applied again", {}, eight, three, false, {"What does not", "11"}},
        {"positive and price points stay out", {}, {}, {point("positive", "Imports are quick"), point("price", "Costs 5")},
         false, {}},
    };
    for (const auto& r : rows) {
        ExtrasReply l = blank();
        l.pros = r.pros;
        l.cons = r.cons;
        // The body and the model-free sections are empty, so whatever lands before the body comes
        // from the lists and the points alone.
        auto e = assemble(ContentType::review, r.first_person, l, r.points, {}, {}, {}, kEnglish);
        Strings got;
        for (const auto& s : e.before) {
            EXPECT_EQ(s.id, "x-pros-cons");
            EXPECT_EQ(s.heading, "Pros and cons at a glance");
            for (const auto& b : s.blocks) {
                if (const auto* h = b.as<Block::Heading>()) {
                    EXPECT_EQ(h->level, 3);
                    got.push_back(h->text);
                } else {
                    // Takes any block that is not a heading to be a list. A third kind of block in
                    // this section would make as return null here.
                    got.push_back(std::to_string(b.as<Block::List>()->items.size()));
                }
            }
        }
        EXPECT_EQ(got, r.want) << r.name;
    }
}

TEST(Extras, BlankListsMakeNoSection) {
    // The lists go straight to assemble without clean_lists, so assemble itself has to treat blank
    // items as absent.
    ExtrasReply l;
    l.takeaways = {" ", "\t", ""};
    EXPECT_TRUE(assemble(ContentType::seo, false, l, {}, {}, {}, {}, kEnglish).before.empty());
    l.best_for = {"  Small   teams  "};
    auto review = assemble(ContentType::review, false, l, {}, {}, {}, {}, kEnglish);
    ASSERT_EQ(review.after.size(), 1u);
    // With notFor empty its sub-heading is left out as well, which leaves one sub-heading and one
    // list.
    EXPECT_EQ(review.after[0].blocks.size(), 2u);
    EXPECT_EQ(review.after[0].blocks[0].as<Block::Heading>()->text, "Who it suits");
    EXPECT_EQ(review.after[0].blocks[1].as<Block::List>()->items, Strings{"Small teams"});
}

class ExtrasSupported : public clipwren::testing::CheckingTest {
protected:
    // `n` items spread over pros, cons and takeaways.
    static ExtrasReply lists_of(int n) {
        ExtrasReply l;
        for (int i = 0; i < n; ++i) {
            // Deals the items out in turn, so ten items become four pros, three cons and three
            // takeaways. The number in an item's text is the order it was made in, not the number
            // the check gives it.
            auto& to = i % 3 == 0 ? l.pros : i % 3 == 1 ? l.cons : l.takeaways;
            to.push_back("Item " + std::to_string(i + 1));
        }
        return l;
    }
    // Counts over all twelve lists, so an item lost from any of them shows in the sum.
    static std::size_t total(ExtrasReply& l) {
        std::size_t n = 0;
        for (auto* x : all_lists(l)) n += x->size();
        return n;
    }
    // Both ends are included: numbers(1, 9) has nine entries.
    Json numbers(int from, int to) {
        Json out = Json::array();
        for (int i = from; i <= to; ++i) out.push_back(i);
        return out;
    }
};

TEST_F(ExtrasSupported, DropsWhatTheCheckCallsUnsupportedUnlessNearlyAll) {
    struct Row {
        int items;
        Json unsupported, repeated;
        std::size_t left;
    };
    // The limit lies between 90 and 95 percent. Nine of 10 and 18 of 20 are dropped as told, but
    // 19 of 20 or 10 of 10 is taken as a sign that the check itself went wrong, and every item
    // stays.
    const Row rows[] = {
        {10, numbers(1, 9), Json::array(), 1},   {10, numbers(1, 10), Json::array(), 10},
        {20, numbers(1, 18), Json::array(), 2},  {20, numbers(1, 19), Json::array(), 20},
        {10, Json::array(), numbers(1, 5), 10},  // repeats only: everything stays
        {10, Json::array({2, 4}), Json::array(), 8},
        // A number past the end: the reply is about other items, and none goes.
        {10, Json::array({2, 4, 40}), Json::array(), 10},
    };
    for (const auto& r : rows) {
        auto l = lists_of(r.items);
        server.push(clipwren::testing::reply(Json{{"unsupported", r.unsupported}, {"repeated", r.repeated}}.dump()));
        // This row scripts the same answer twice, so that asking again meets the same number past
        // the end. The size is tested first because indexing a const Json array beyond its end is
        // undefined.
        if (r.unsupported.size() == 3 && r.unsupported[2] == 40)
            server.push(clipwren::testing::reply(Json{{"unsupported", r.unsupported}, {"repeated", r.repeated}}.dump()));
        auto c = ctx();
        // The call succeeds in every row, also where the answer is set aside. The outcome shows in
        // the lists, which are changed in place.
        ASSERT_TRUE(supported(l, "Source text.", *router, c).ok());
        EXPECT_EQ(total(l), r.left) << r.items << " " << r.unsupported.dump();
    }
    // numbered list by list in field order: pros 1-2, cons 3-4, bestFor 5, takeaways 6-7
    auto l = lists_of(6);
    // The numbering runs 1 "Item 1", 2 "Item 4", 3 "Item 2", 4 "Item 5", 5 "Teams", 6 "Item 3", 7
    // "Item 6". Dropping 2, 4 and 5 therefore removes "Item 4", "Item 5" and "Teams", and number 6
    // stays because it is merely repeated.
    l.best_for = {"Teams"};
    server.push(clipwren::testing::reply(R"({"unsupported": [2, 4, 5], "repeated": [6]})"));
    auto c = ctx();
    ASSERT_TRUE(supported(l, "Source text.", *router, c).ok());
    EXPECT_EQ(l.pros, (Strings{"Item 1"}));
    EXPECT_EQ(l.cons, (Strings{"Item 2"}));
    EXPECT_EQ(l.best_for, Strings{});
    EXPECT_EQ(l.takeaways, (Strings{"Item 3", "Item 6"}));
}

TEST_F(ExtrasSupported, NoItemsNoCallAndProviderFailures) {
    ExtrasReply empty;
    auto c = ctx();
    ASSERT_TRUE(supported(empty, "Source.", *router, c).ok());
    // Nothing to check means no request, so no reply had to be scripted.
    EXPECT_EQ(server.count(), 0u);

    auto l = lists_of(3);
    // A refusal by the provider is fatal for the stage, unlike an unusable answer, and the lists
    // must come out as they went in.
    server.push(clipwren::testing::refused());
    auto r = supported(l, "Source.", *router, c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
    EXPECT_EQ(total(l), 3u);
}

using ExtrasBuild = ExtrasSupported;

// The alias runs these tests under a suite name of their own with the same fixture and helpers.
TEST_F(ExtrasBuild, WhichContentTypesAskAModel) {
    const std::vector<ArticleSection> body{sec("s1", {para(12, "a")}, 0, 5000), sec("s2", {para(12, "b")}, 5000, 9000)};
    struct Row {
        ContentType type;
        bool skip_review;
        bool with_body;
        std::size_t after;  // sections placed after the body, no model asked
    };
    // A listicle needs no model, and its one section is the list of headings. For seo, skip_review
    // set to true stops the request, and for the other types here an empty body does. There are no
    // points, so no pricing section can add to the counts.
    const Row rows[] = {
        {ContentType::listicle, false, true, 1}, {ContentType::listicle, false, false, 0},
        {ContentType::seo, true, true, 0},       {ContentType::seo, false, false, 0},
        {ContentType::review, false, false, 0},  {ContentType::news, true, false, 0},
    };
    for (const auto& r : rows) {
        job.options.content_type = r.type;
        job.options.skip_review = r.skip_review;
        auto c = ctx();
        auto built = build(*router, c, r.with_body ? body : std::vector<ArticleSection>{}, {}, {}, kEnglish);
        ASSERT_TRUE(built.ok()) << built.error().message;
        EXPECT_TRUE(built->before.empty());
        EXPECT_EQ(built->after.size(), r.after) << static_cast<int>(r.type);
    }
    // Counted once after the loop, so a request from any row fails the test.
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(ExtrasBuild, ListsAskedOnceCleanedCheckedAndPlaced) {
    job.options.content_type = ContentType::review;
    job.options.skip_review = true;  // a review asks all the same
    const std::vector<ArticleSection> body{sec("s1",
                                               {para("Exports finish in one click <b>fast</b>."),
                                                Block(Block::Heading{3, "Batch exports"}), para("Batches run at night.")},
                                               0, 8000)};
    // The points are given out of time order, 5000 before 2000, so that the sorting in the check's
    // prompt can be seen.
    const std::vector<Verdict> points{{"negative", "Exports stall on long clips", "long clips just stall when I export", 5000},
                                      {"price", "It costs 9 dollars", "you pay 9 dollars for it", 2000}};
    Json lists = Json::object();
    // The reply carries all twelve keys, ten of them empty, so nothing but pros and cons can yield
    // a section from the lists.
    for (const char* k : {"bestFor", "notFor", "objectives", "recap", "takeaways", "mentions", "requirements",
                          "troubleshooting", "guest", "whatsNew"})
        lists[k] = Json::array();
    lists["pros"] = {"Exports finish in one click", "I loved it"};
    lists["cons"] = {"Exports stall on long clips", "It crashes daily"};
    server.push(clipwren::testing::reply(lists.dump()));
    // Item 3 of the cleaned lists ("It crashes daily") is not backed; a repeat stays.
    server.push(clipwren::testing::reply(R"({"unsupported": [3], "repeated": [1]})"));
    auto c = ctx();
    auto built = build(*router, c, body, points, {}, kEnglish);
    ASSERT_TRUE(built.ok()) << built.error().message;
    ASSERT_EQ(built->before.size(), 1u);
    EXPECT_EQ(built->before[0].id, "x-pros-cons");
    const std::string text = planning::verdicts::section_text(built->before[0]);
    EXPECT_NE(text.find("Exports finish in one click"), std::string::npos) << text;
    EXPECT_EQ(text.find("I loved it"), std::string::npos) << text;
    EXPECT_EQ(text.find("It crashes daily"), std::string::npos) << text;
    // bestFor and notFor are empty, so there is no x-who, and the price point alone gives the
    // section after the body.
    ASSERT_EQ(built->after.size(), 1u);
    EXPECT_EQ(built->after[0].id, "x-pricing");

    const auto seen = server.seen();
    // One request for the lists and one for the check, in that order; the prompts are told apart
    // by position below.
    ASSERT_EQ(seen.size(), 2u);
    const auto first = seen[0].json();
    EXPECT_EQ(first["response_format"]["json_schema"]["name"], "extras");
    EXPECT_EQ(first["max_tokens"], 1500);
    // The markup of the body reaches the model as text, and the check sees the points.
    EXPECT_NE(clipwren::testing::prompt_of(seen[0]).find("<b>fast</b>"), std::string::npos);
    // The heading once above its text; a sub-heading marked as one.
    const std::string heading = body[0].heading;
    EXPECT_NE(clipwren::testing::prompt_of(seen[0])
                  .find("## " + heading + "\nExports finish in one click <b>fast</b>.\n### Batch exports\nBatches run at night.\n"),
              std::string::npos)
        << clipwren::testing::prompt_of(seen[0]);
    // The check holds the lists to the points' excerpts, in time order, never to their statements.
    const std::string checked = clipwren::testing::prompt_of(seen[1]);
    EXPECT_NE(checked.find("The video's own words:\n[2000] you pay 9 dollars for it\n[5000] long clips just stall when I export"),
              std::string::npos)
        << checked;
    // The statement is itself written by a model, so a list item must not find its support there.
    // The excerpt with the same price is what counts.
    EXPECT_EQ(checked.find("It costs 9 dollars"), std::string::npos) << checked;
}

TEST_F(ExtrasBuild, NoUsableListsLeaveTheModelFreeSectionsAndFailuresEndIt) {
    job.options.content_type = ContentType::news;
    const std::vector<ArticleSection> body{sec("s1", {para(12, "a")}, 0, 8000)};
    const std::vector<Verdict> points{point("limitation", "Only two exports a day"), point("price", "It costs 9 dollars")};
    // The first reply is not JSON and the second is JSON of the wrong shape. Once both are used
    // up, build goes on without lists, and with no items left there is nothing to check.
    server.push(clipwren::testing::reply("not json"));
    server.push(clipwren::testing::reply(R"({"pros": "not a list"})"));
    auto c = ctx();
    auto built = build(*router, c, body, points, {}, kEnglish);
    ASSERT_TRUE(built.ok()) << built.error().message;
    EXPECT_TRUE(built->before.empty());
    ASSERT_EQ(built->after.size(), 2u);
    EXPECT_EQ(built->after[0].id, "x-issues");
    EXPECT_EQ(built->after[1].id, "x-pricing");
    EXPECT_EQ(built->after[1].heading, "Pricing and availability");

    server.push(clipwren::testing::refused());
    // A refused request fails the whole build, even though the points could still give the two
    // sections seen above.
    auto failed = build(*router, c, body, points, {}, kEnglish);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, jobs::runner::StageError::Kind::fatal);
}

}  // namespace
}  // namespace clipwren::pipeline::write::extras
