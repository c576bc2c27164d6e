// The framing audit against a model on loopback: when it calls, what it
// takes over from the rewrite, and each screen that drops the rewrite whole.
#include "fixture.hpp"
#include "pipeline/checks/audit.hpp"
#include "writing/schema.hpp"

namespace clipwren::testing {
namespace {

using Json = nlohmann::json;
namespace audit = pipeline::checks::audit;
using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;

const std::string kKeyword = "cloud backup";

// The sentences have 13, 12, 12, 12, 12 and 13 words, 74 together. The cases below depend on these
// counts: without the third and fifth 50 words remain, without the first three only 37, and the
// limit for a pruned intro is 45. Recount them after any change of wording.
const std::vector<std::string> kIntro = {
    "Cloud backup keeps a second copy of your files away from the office.",
    "The Pro plan adds versioned restores and a dashboard for whole teams.",
    "Setup takes a few minutes on Windows, macOS and most Linux desktops.",
    "Uploads resume on their own after a dropped connection or a reboot.",
    "Restores run from the browser, so a lost laptop is no disaster.",
    "Admins see every device, its last upload and its storage use at once.",
};
// These 45 words clear the 40-word minimum for a conclusion. The focus keyword is left out on
// purpose, since a conclusion that repeats it is a finding of its own.
const std::vector<std::string> kConclusion = {
    "For small teams the tool is a sensible pick with few surprises.",
    "The missing phone app is the main drawback so far.",
    "Larger firms should test the restore speed before they commit to it.",
    "A free trial makes that test cheap and quick to arrange.",
};

// One space goes between sentences and none at the ends, so the result can be compared directly
// with a pruned intro.
std::string joined(const std::vector<std::string>& s) {
    std::string out;
    for (const auto& x : s) out += (out.empty() ? "" : " ") + x;
    return out;
}

ArticleSection section(std::string id, std::string heading, std::string text) {
    ArticleSection s;
    s.id = std::move(id);
    s.heading = std::move(heading);
    s.blocks = {Block::Paragraph{std::move(text)}};
    return s;
}

// The article as the writer left it: its intro is too short (one finding).
Article written() {
    // Apart from the six-word intro the fields have to stay within the rules, because the tests
    // count on exactly one finding. The sections are the source for the number screen: they name
    // 29 dollars, 4 dollars and 14 days, so a rewrite that speaks of 30 or 45 days brings in a
    // number with no backing.
    Article a;
    a.title = "Cloud Backup Pro Reviewed";
    a.language = "en";
    a.summary = "A practical look at an off-site file copy service for teams.";
    a.intro = "Cloud backup for teams, tried out.";
    a.conclusion = joined(kConclusion);
    a.seo.meta_title = "Cloud Backup Pro Review: Safe Off-Site Copies for Teams";
    a.seo.meta_description =
        "Cloud backup for teams: what the Pro plan costs, how restores work, what setup takes and which drawbacks to "
        "expect before you commit to it today.";
    a.seo.slug = "cloud-backup-pro";
    a.seo.keywords = {"backup"};
    a.faq = {{"Is there a phone app?", "Not yet."}};
    a.sections = {
        section("s1", "What the Pro plan costs",
                "The Pro plan costs 29 dollars a month for five seats and adds versioned restores. Every extra seat "
                "costs 4 dollars. The dashboard lists each device, its last upload and the storage it uses, and an "
                "admin can pause any device from there. A free trial runs for 14 days without a card."),
        section("s2", "Setup and restores",
                "Setup on Windows, macOS and Linux takes a few minutes: the installer asks for the team code and "
                "starts the first upload at once. Uploads resume after a dropped connection or a reboot. Restores run "
                "from the browser, file by file or as a whole folder, and there is no phone app yet."),
    };
    return a;
}

Json faq_json(const std::vector<std::pair<std::string, std::string>>& items) {
    Json a = Json::array();
    for (const auto& [q, ans] : items) a.push_back({{"question", q}, {"answer", ans}});
    return a;
}

// A rewrite that fixes the short intro.
Json rewrite() {
    // The title comes with outer spaces and a small first letter to show that both are put right.
    // Slug and keywords differ from the article's so that a test notices if they are ever taken
    // over. With this rewrite the check numbers the summary 1, the intro 2 to 7, the conclusion 8
    // to 11 and the only FAQ item 12 and 13.
    return Json{{"title", "  cloud Backup Pro Review  "},
                {"summary", "A practical look at an off-site file copy service for teams."},
                {"intro", joined(kIntro)},
                {"conclusion", joined(kConclusion)},
                {"metaTitle", "Cloud Backup Pro Review: Safe Copies for Your Team"},
                {"metaDescription",
                 "Cloud backup for teams: what the Pro plan costs, how restores work, what setup takes and which "
                 "drawbacks to expect before you commit to it now."},
                {"slug", "new-slug"},
                {"keywords", {"new"}},
                {"faq", faq_json({{"How much is the Pro plan?", "It costs 29 dollars a month."}})}};
}

// Both arguments are JSON text holding sentence numbers as the check's prompt counts them,
// starting at 1. The defaults flag nothing, so the whole rewrite passes.
Scripted grounded(const std::string& unsupported = "[]", const std::string& repeated = "[]") {
    return reply(R"({"unsupported": )" + unsupported + R"(, "repeated": )" + repeated + "}");
}

class AuditFraming : public CheckingTest {
protected:
    // A context is made for each call, after the test has set its job options. The value tells
    // whether the rewrite was taken over; an error is kept for failures that must stop the stage,
    // such as a refused key.
    Result<bool, jobs::runner::StageError> audit_it(Article& a, bool force = false) {
        auto c = ctx();
        return audit::audit_framing(*router, c, a, kKeyword, "You are the editor.", force);
    }
    void push(const Json& rewrite) { server.push(reply(rewrite.dump())); }
};

TEST_F(AuditFraming, NoFindingsNoCallUnlessForced) {
    Article a = written();
    a.intro = joined(kIntro);
    // Without this the zero request count below would prove nothing, since a finding alone is
    // enough to start a call.
    ASSERT_TRUE(audit::framing_findings(a, kKeyword, true, false).empty());
    const Article before = a;
    auto r = audit_it(a);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(server.count(), 0u);

    // Forcing costs two requests, the edit and then the check of its result. With no findings to
    // report, the edit prompt must leave out the list of problems instead of showing an empty one.
    push(rewrite());
    server.push(grounded());
    r = audit_it(a, true);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(*r);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(prompt_of(seen[0]).find("A checker found these problems"), std::string::npos);
}

TEST_F(AuditFraming, TakesOverTheRewriteAndPrunesWhatTheCheckFlags) {
    Article a = written();
    Json r = rewrite();
    r["summary"] = "   ";  // blank: the old summary stays
    Json faq = faq_json({{"How much is the Pro plan?", "It costs 29 dollars a month."},
                         {"How long is the trial?", "It runs for 45 days."},  // invented number
                         {"Is there a phone app?", "   "},                     // loses its answer
                         {"Does setup take long?", "Does setup take long? No, a few minutes."},
                         {"Where do restores run?", "In the browser."},
                         {"Do uploads resume?", "Yes, after a reboot too."},
                         {"Can an admin pause a device?", "Yes, from the dashboard."},
                         {"Which systems work?", "Windows, macOS and Linux."}});
    // Eight items go in. The 45-day answer and the blank answer fall out first, which leaves the
    // six that the log reports. Five of them go to the check, so the one about systems is not
    // numbered. The check then flags 17, the answer about restores, and four items remain.
    r["faq"] = faq;
    push(r);
    // One check of the whole new framing, numbered summary (1), intro (2-7),
    // conclusion (8-11), then each FAQ question and answer (12-21): the
    // intro's third and fifth sentences go and 50 words stay; the restores
    // item goes whole. Repeats are no reason to cut the framing.
    server.push(grounded("[4, 6, 17]", "[2]"));
    ::testing::internal::CaptureStdout();
    // Standard output is captured around this one call, because the number of FAQ items the model
    // wrote shows only in the log. The text is fetched before the first ASSERT: an early return
    // would otherwise leave the capture switched on for later tests.
    auto done = audit_it(a);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done.ok()) << done.error().message;
    ASSERT_TRUE(*done);

    EXPECT_EQ(a.title, "Cloud Backup Pro Review");
    EXPECT_EQ(a.summary, written().summary);
    EXPECT_EQ(a.intro, joined({kIntro[0], kIntro[1], kIntro[3], kIntro[5]}));
    EXPECT_EQ(a.conclusion, joined(kConclusion));
    EXPECT_EQ(a.seo.meta_title, "Cloud Backup Pro Review: Safe Copies for Your Team");
    EXPECT_EQ(a.seo.slug, "cloud-backup-pro");
    EXPECT_EQ(a.seo.keywords, std::vector<std::string>{"backup"});
    ASSERT_EQ(a.faq.size(), 4u);
    EXPECT_EQ(a.faq[0].question, "How much is the Pro plan?");
    EXPECT_EQ(a.faq[1].question, "Does setup take long?");
    // The answer started by repeating its question; that part is cut and the rest is kept.
    EXPECT_EQ(a.faq[1].answer, "No, a few minutes.");
    EXPECT_EQ(a.faq[2].question, "Do uploads resume?");
    EXPECT_EQ(a.faq[3].question, "Can an admin pause a device?");
    EXPECT_EQ(a.sections, written().sections);
    // Six counts the items left after the number and blank screens, before the cut to five.
    EXPECT_NE(log.find("framing audit: the model wrote 6 FAQ item(s); the article had 1"), std::string::npos) << log;

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    const Json body = seen[0].json();
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["max_tokens"], 2500);
    EXPECT_NEAR(body["temperature"].get<double>(), 0.2, 1e-6);
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "framing");
    EXPECT_EQ(body["response_format"]["json_schema"]["schema"], writing::schema::intro_conclusion_schema());
    // The first request carries the findings and the section texts, so the editor knows what to
    // repair and what it may draw on. The review sentence must be missing because this job is not
    // set up as a review; the last test covers the other side.
    const std::string p = prompt_of(seen[0]);
    EXPECT_NE(p.find("A checker found these problems"), std::string::npos) << p;
    EXPECT_NE(p.find("- the intro is only 6 words"), std::string::npos);
    EXPECT_NE(p.find("## What the Pro plan costs\nThe Pro plan costs 29 dollars"), std::string::npos);
    EXPECT_NE(p.find("The focus keyword is \"cloud backup\""), std::string::npos);
    EXPECT_EQ(p.find("This is a review"), std::string::npos);
    // Summary, intro, conclusion and FAQ are checked as the framing, against the sections.
    const std::string g = prompt_of(seen[1]);
    EXPECT_NE(g.find("SOURCE MATERIAL:\n## What the Pro plan costs"), std::string::npos) << g;
    EXPECT_NE(g.find("These sentences are the article's own summary"), std::string::npos) << g;
    // The old summary is in place again by this point, and it is checked as sentence 1 along with
    // the new text.
    EXPECT_NE(g.find("1. " + written().summary + "\n"), std::string::npos) << g;
    EXPECT_NE(g.find("17. In the browser.\n"), std::string::npos) << g;
}

TEST_F(AuditFraming, ScreensThatDropTheRewriteWhole) {
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        // These are the replies to requests after the edit. An empty list says that the rewrite
        // must be dropped before any check is paid for.
        std::vector<Scripted> more;  // after the rewrite
        bool kept;
        std::function<void(const Article&)> then = {};
    };
    // The article starts with one finding, and a rewrite may have as many but not more. First
    // person in the summary plus the keyword in the conclusion makes two, so that rewrite is
    // dropped; a three-word intro makes one, so it goes on to the check. An unbacked number sinks
    // the rewrite when it stands in the intro, but not when it stands in the title or an FAQ item.
    // The last case needs two replies because an unusable check answer is asked for once more.
    const Case cases[] = {
        {"an intro with a number nobody said",
         [](Json& r) { r["intro"] = joined(kIntro) + " The trial lasts 30 days."; }, {}, false},
        {"that number only in the title and the FAQ",
         [](Json& r) {
             r["title"] = "Cloud Backup Pro: 30 Days In";
             r["faq"] = faq_json({{"How long is the trial?", "It runs for 30 days."}});
         },
         {grounded()}, true},
        {"more findings than before",
         [](Json& r) {
             r["summary"] = "We tried the tool for our team.";
             r["conclusion"] = "Cloud backup suits teams. " + joined(kConclusion);
         },
         {}, false},
        {"as many findings as before",
         [](Json& r) { r["intro"] = "Cloud backup, briefly."; }, {grounded()}, true},
        {"unsupported sentences that cannot go without taking most of the intro",
         [](Json&) {}, {grounded("[2, 3, 4, 5]")}, false},
        {"unsupported sentences that leave the intro under its 45 words", [](Json&) {}, {grounded("[2, 3, 4]")}, false},
        {"the one-sentence summary unsupported: a short text is checked too", [](Json&) {}, {grounded("[1]")}, false},
        {"repeats are no reason to cut: the intro stays as written", [](Json&) {}, {grounded("[]", "[1, 2, 3, 4]")},
         true},
        {"every new FAQ item unsupported: the checked FAQ stays", [](Json&) {}, {grounded("[12]")}, true,
         [](const Article& a) { EXPECT_EQ(a.faq, written().faq); }},
        {"a ground check without a usable answer", [](Json&) {}, {reply("no"), reply("still no")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json r = rewrite();
        c.change(r);
        push(r);
        for (const auto& s : c.more) server.push(s);
        Article a = written();
        // The server lives through all the cases, so only the requests of this one are counted. An
        // exact match also proves that its scripted replies were used up; a leftover would answer
        // the next case's first request.
        const std::size_t sent = server.count();
        auto done = audit_it(a);
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_EQ(*done, c.kept);
        EXPECT_EQ(server.count() - sent, 1 + c.more.size());
        // A dropped rewrite must leave no trace, so the whole article is compared and not just the
        // field that caused the drop.
        if (!c.kept) EXPECT_EQ(a, written());
        if (c.then) c.then(a);
    }
}

TEST_F(AuditFraming, TheNewFramingIsCutIntoSentencesAsItsLanguageCutsThem) {
    // One sentence each, with an abbreviation before a capital that ends no sentence in its language.
    const std::pair<std::string, std::string> rows[] = {
        {"de", "Die Kopie liegt inkl. Versionen außerhalb des Büros, und ein Admin sieht jedes Gerät."},
        {"fr", "Selon Mme. Martin, la copie reste hors du bureau et un admin voit chaque appareil."},
        {"es", "Según la Dra. Ruiz, la copia queda fuera de la oficina y un admin ve cada equipo."},
        {"en", "A second copy of every file stays away from the office, and an admin sees each device."},
    };
    for (const auto& [language, summary] : rows) {
        SCOPED_TRACE(language);
        Article a = written();
        a.language = language;
        Json r = rewrite();
        r["summary"] = summary;
        push(r);
        server.push(grounded());
        auto done = audit_it(a);
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_TRUE(*done);
        EXPECT_EQ(a.summary, summary);
        const std::string g = prompt_of(server.last());
        // The intro's first sentence must carry number 2 directly after the whole summary. If the
        // summary were cut at its abbreviation, its second half would take that number and shift
        // every later one.
        EXPECT_NE(g.find("1. " + summary + "\n2. " + kIntro[0] + "\n"), std::string::npos) << g;
    }
}

TEST_F(AuditFraming, UnusableRepliesAndFailures) {
    // A blank title on both attempts: untouched, after one repair turn.
    Json blank = rewrite();
    // A blank title makes the whole reply unusable, unlike a blank summary, which only keeps the
    // old text. After the second blank one the audit gives up without an error.
    blank["title"] = " ";
    push(blank);
    push(blank);
    Article a = written();
    auto r = audit_it(a);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(a, written());
    EXPECT_NE(prompt_of(server.last()).find("title, intro and conclusion must all be filled in"), std::string::npos);

    // A refused key in the edit, and in a ground check after every other screen passed.
    server.push(refused());
    // One article serves all three attempts, since each of them has to leave it as it was. A
    // refused key is an error even during the check, whereas a check answer that cannot be used
    // only drops the rewrite.
    r = audit_it(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
    push(rewrite());
    server.push(refused());
    r = audit_it(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(a, written());
}

TEST_F(AuditFraming, CoursesLeaveTheSearchFindingsOut) {
    job.options.content_type = jobs::model::ContentType::course;
    Article a = written();
    a.intro = joined(kIntro);
    // With the intro repaired, the missing keyword is the only thing left to find. The course
    // therefore sends nothing, and the same article sends a request once the job is a review.
    a.title = "Backups Reviewed";  // no keyword: a search finding only
    auto r = audit_it(a);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(server.count(), 0u);

    job.options.content_type = jobs::model::ContentType::review;
    push(rewrite());
    server.push(grounded());
    ASSERT_TRUE(audit_it(a).ok());
    // Index 0 is the review's edit request, because the course run before it sent none.
    EXPECT_NE(prompt_of(server.seen()[0]).find("This is a review"), std::string::npos);
}

}  // namespace
}  // namespace clipwren::testing
