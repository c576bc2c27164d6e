// The structured call against a router whose local model is scripted and
// records every request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/fakes.hpp"
#include "ai/fixture.hpp"
#include "ai/router.hpp"
#include "jobs/calls.hpp"
#include "pipeline/llm.hpp"
#include "writing/model.hpp"
#include "writing/schema.hpp"
#include "writing/validate.hpp"
#include "util/files.hpp"

namespace clipwren::testing {
namespace {

using nlohmann::json;
using pipeline::llm::CallError;
namespace llm = pipeline::llm;
namespace ws = writing::schema;

// What the calls in these tests parse into. Just the title of each topic is kept, because that is
// what the tests compare.
struct Titles {
    std::vector<std::string> titles;
};

// The reader handed to json_call. It uses at(), which throws on a missing member, so it counts on
// the structure having been checked before it runs. The title "unreadable" is the trigger for its
// error path, and the text returned then ends up behind "the answer could not be read: " in the
// call's error.
Result<Titles, std::string> read_titles(const json& v) {
    Titles t;
    for (const auto& topic : v.at("topics")) {
        if (topic.at("title").get<std::string>() == "unreadable") return err(std::string("a title nobody can read"));
        t.titles.push_back(topic.at("title"));
    }
    return t;
}

// The default check: with an empty list the call has nothing to send back for repair and finishes
// on the first readable reply.
std::vector<std::string> no_problems(const Titles&) { return {}; }

// Fills in the summary and both times as well, since a topic with a title alone counts as a
// structure fault and would cost a repair turn.
json topic(const std::string& title) {
    return {{"title", title}, {"summary", "s"}, {"startMs", 0}, {"endMs", 1}};
}

// The list starts as json::array() because a default json is null: with no titles the reply still
// reads {"topics":[]}.
std::string topics_reply(std::vector<std::string> titles) {
    json list = json::array();
    for (auto& t : titles) list.push_back(topic(t));
    return json{{"topics", list}}.dump();
}

// A reply that ran into the token limit. The spelling matters: "length" marks a cut-off, while
// "Length" is taken as a normal end in StringifiedMembersAndFinishReasons.
ai::types::Completion cut(std::string text) {
    auto c = done(std::move(text));
    c.finish_reason = "length";
    return c;
}

class JsonCall : public AiDbTest {
protected:
    // The base set-up runs first, before its db goes to the router. The provider is kept in local
    // and also given to the router, so a test can script replies and read back the requests after
    // the call.
    void SetUp() override {
        AiDbTest::SetUp();
        local = std::make_shared<ScriptedProvider>();
        router = std::make_shared<ai::router::Router>(db, std::make_shared<MemoryKeys>(), local);
        // Tries repeated after a rate limit would otherwise wait in real time; with an empty sleep
        // ProviderFailuresEndTheCall gets through its three tries at once.
        router->set_sleep([](std::chrono::milliseconds) {});
    }

    // Check needs its own default type because a default function argument takes no part in
    // template deduction; without it, topics() with no check would not compile.
    template <class Check = decltype(&no_problems)>
    Result<llm::Reply<Titles>, CallError> topics(std::string step = "topics", std::uint32_t budget = 150,
                                                 Check check = &no_problems) {
        // The fields go by position: system text, prompt, schema, step, token budget, temperature,
        // role. PassOnTheFirstAttempt compares the first six with the request that arrives, so
        // swapping two of them shows up there.
        llm::Call call{std::string("be a planner"), "the prompt", schema, step, budget, 0.2f, ai::router::Role::Segment};
        return llm::json_call<Titles>(llm::Target{*router, routing, jobs::model::AiMode::local}, call, read_titles,
                                      check);
    }

    // Throws when the message has no parts or its first part is not text, which fails the test
    // instead of comparing an empty string.
    static std::string text_of(const ai::types::Message& m) { return std::get<ai::types::TextPart>(m.parts.at(0)).text; }

    // Not const, because tests for other steps put their own schema here before they build a call.
    json schema = ws::topics_schema();
    jobs::model::Routing routing = jobs::model::default_routing(jobs::model::AiMode::local);
    std::shared_ptr<ScriptedProvider> local;
    std::shared_ptr<ai::router::Router> router;
};

TEST_F(JsonCall, PassOnTheFirstAttempt) {
    // One scripted reply is enough: a second request would show in the count below.
    local->push(done(topics_reply({"a", "b"})));
    auto r = topics();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().value.titles, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(r.value().problems.empty());
    auto seen = local->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].messages.size(), 1u);
    EXPECT_EQ(text_of(seen[0].messages[0]), "the prompt");
    EXPECT_EQ(seen[0].system, "be a planner");
    EXPECT_EQ(seen[0].schema->name, "topics");
    EXPECT_EQ(*seen[0].schema->value, schema);
    EXPECT_EQ(seen[0].max_tokens, 150u);
    EXPECT_EQ(seen[0].temperature, 0.2f);
    // Light goes with the step "topics". The next test keeps the same role but names the step
    // "outline", and its request is not light.
    EXPECT_TRUE(seen[0].light);
}

// An answer that does not parse starts a conversation: the second request holds the prompt, the
// bad answer as the assistant's message, and the repair prompt that lists what was wrong.
TEST_F(JsonCall, ProseThenARepairTurn) {
    local->push(done("Here are the topics you asked for."));
    local->push(done(topics_reply({"a"})));
    auto r = topics("outline");
    ASSERT_TRUE(r.ok());
    auto seen = local->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].light);
    ASSERT_EQ(seen[1].messages.size(), 3u);
    EXPECT_EQ(seen[1].messages[1].role, ai::types::MessageRole::Assistant);
    EXPECT_EQ(text_of(seen[1].messages[1]), "Here are the topics you asked for.");
    const std::string repair = text_of(seen[1].messages[2]);
    EXPECT_TRUE(repair.starts_with("Your previous answer had problems:\n- the answer was not valid JSON (")) << repair;
    // One line break follows the heading and one the single reason, so there is exactly one reason
    // and the parser's own message brings no line break of its own.
    EXPECT_EQ(std::count(repair.begin(), repair.end(), '\n'), 2);
}

// A reply of white space leaves nothing to show back, so the second request carries the prompt
// alone instead of three messages.
TEST_F(JsonCall, BlankThenTheSameRequestAgain) {
    local->push(done("  \n"));
    local->push(done(topics_reply({"a"})));
    ASSERT_TRUE(topics().ok());
    auto seen = local->requests();
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[1].messages.size(), 1u);
    EXPECT_EQ(text_of(seen[1].messages[0]), "the prompt");
}

TEST_F(JsonCall, CutOffTwiceRaisesTheLimitThenGivesUp) {
    // The text stops inside the first topic, before any item is complete, so nothing can be saved
    // from it and the call has to ask again.
    local->push(cut(R"({"topics":[{"title":"a","sum)"));
    local->push(cut(R"({"topics":[{"title":"a","sum)"));
    auto r = topics("topics", 150);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CallError::Kind::unusable);
    EXPECT_EQ(r.error().message, "the answer was cut off because it was too long; be more concise");
    auto seen = local->requests();
    ASSERT_EQ(seen.size(), 2u);
    // The first attempt had 150 tokens; the second gets 800, because repeating the old limit would
    // cut the answer at the same place.
    EXPECT_EQ(seen[1].max_tokens, 800u);
    EXPECT_EQ(seen[1].messages.size(), 3u);  // the cut text is shown back
}

// A cut-off list need not cost a second request: the unfinished last item is dropped and the
// complete ones before it are returned as a normal reply.
TEST_F(JsonCall, CutOffListsKeepTheirCompleteItems) {
    schema = ws::facts_schema();
    // Brackets, a brace and escaped quotes sit inside the string, so a search for the end of an
    // item that counts brackets without tracking strings would stop in the wrong place.
    json v = {{"kind", "fact"}, {"statement", "a {]} \"x\""}, {"evidence", "e"}, {"timestampMs", 1}};
    // Two whole items and the start of a third: the cut goes back to the end of the second, which
    // gives the two verdicts expected below.
    std::string text = R"({"verdicts":[)" + v.dump() + "," + v.dump() + R"(,{"kind":"fact","statem)";
    local->push(cut(text));
    llm::Call call{std::nullopt, "p", schema, "facts", 3000, 0.0f, ai::router::Role::Write};
    // The reader hands the JSON through and the check reports nothing, so the test sees exactly
    // what the call made of the cut text.
    auto r = llm::json_call<json>(
        llm::Target{*router, routing, jobs::model::AiMode::local}, call,
        [](const json& x) { return Result<json, std::string>(x); }, [](const json&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().value["verdicts"].size(), 2u);
    EXPECT_EQ(local->requests().size(), 1u);
}

// For the step "section" a cut-off is answered by asking for less text rather than by raising the
// limit. The size asked for follows the budget: 1800 tokens give 4 paragraphs and about 300 words,
// 700 give 2 paragraphs and about 25 words.
TEST_F(JsonCall, SectionCutOffsAskForLessText) {
    schema = ws::section_schema_bounded({}, 2);
    auto section = [&](std::uint32_t budget) {
        llm::Call call{std::nullopt, "p", schema, "section", budget, 0.4f, ai::router::Role::Write};
        return llm::json_call<json>(
            llm::Target{*router, routing, jobs::model::AiMode::local}, call,
            [](const json& x) { return Result<json, std::string>(x); },
            [](const json&) { return std::vector<std::string>{}; });
    };
    // Cut inside the first block, so there is no complete block to keep and both attempts fail.
    const std::string inside_first = R"({"heading":"H","blocks":[{"kind":"paragraph","te)";
    local->push(cut(inside_first));
    local->push(cut(inside_first));
    auto r = section(1800);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "the answer was cut off because it was far too long; write at most 4 paragraphs (about 300 words in "
              "total) and stop");
    // The limit stays at 1800 on the second attempt, unlike the topics call, which goes from 150
    // to 800.
    EXPECT_EQ(local->requests()[1].max_tokens, 1800u);

    local->push(cut(inside_first));
    local->push(cut(inside_first));
    EXPECT_NE(section(700).error().message.find("at most 2 paragraphs (about 25 words in total)"), std::string::npos);

    // Complete blocks are kept, more than the ceiling included; the quote becomes null.
    json p = {{"kind", "paragraph"}, {"text", "t"}};
    // The cut comes in the fourth block, after three whole paragraphs, although the schema was
    // built with a bound of 2. The text ends before any quote, so that member has to be filled in.
    local->push(cut(R"({"heading":"H","blocks":[)" + p.dump() + "," + p.dump() + "," + p.dump() + R"(,{"kind":"li)"));
    auto kept = section(1800);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value().value["blocks"].size(), 3u);
    EXPECT_TRUE(kept.value().value["quote"].is_null());
}

TEST_F(JsonCall, StringifiedMembersAndFinishReasons) {
    // The topics list is dumped twice, so the reply holds it as a string: {"topics":"[{...}]"}.
    // The call unpacks it in place; the single request shows that no repair turn was spent on it.
    local->push(done(json{{"topics", json::array({topic("a")}).dump()}}.dump()));
    ASSERT_TRUE(topics().ok());
    EXPECT_EQ(local->requests().size(), 1u);

    // Only the exact cut-off reasons count.
    auto c = done(topics_reply({"b"}));
    // The reply itself is whole and differs from a normal one just in the capital letter of its
    // finish reason.
    c.finish_reason = "Length";
    local->push(c);
    auto r = topics();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().value.titles, std::vector<std::string>{"b"});
}

// A provider's failure is not an unusable answer: the call passes it on as a stage failure and
// starts no second attempt. A rate limit becomes a transient error, a rejected request a fatal
// one.
TEST_F(JsonCall, ProviderFailuresEndTheCall) {
    for (int i = 0; i < 3; ++i) local->push(ai::types::ProviderError::rate_limited());
    auto r = topics();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CallError::Kind::stage_failure);
    EXPECT_EQ(r.error().stage, jobs::runner::StageError::transient(
                                   "The AI provider is rate-limiting requests. Try again in a moment."));
    EXPECT_EQ(local->requests().size(), 3u);  // the router's own tries, one attempt of the call

    local->push(ai::types::ProviderError::rejected("model gpt-x not found at https://api.example.com/v1/chat?key=sk-abcdefghijklmnopqrstuvwx"));
    auto rejected = topics();
    // The provider's wording is passed on, but its address is cut down to scheme and host; the
    // path and the query behind it are dropped.
    EXPECT_EQ(rejected.error().stage,
              jobs::runner::StageError::fatal("the provider rejected the request: model gpt-x not found at "
                                              "https://api.example.com"));
}

TEST_F(JsonCall, LeftoverProblemsAndFailures) {
    // The check's problems go back once, then come with the reply.
    local->push(done(topics_reply({"a"})));
    // The same reply twice, so the problem is still there after the repair turn. Problems found by
    // the check do not fail the call: it succeeds and hands them over beside the value.
    local->push(done(topics_reply({"a"})));
    auto checked = topics("topics", 150, [](const Titles&) { return std::vector<std::string>{"too few topics"}; });
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(checked.value().problems, std::vector<std::string>{"too few topics"});
    EXPECT_NE(text_of(local->requests()[1].messages[2]).find("- too few topics"), std::string::npos);

    // A structure fault, then a reply that cannot be read: never returned.
    local->push(done(R"({"topics":[{"title":"a"}]})"));
    // This reply has the right structure and is refused by read_titles. The error returned is that
    // of this last attempt, while the structure fault of the first one shows in the repair
    // message.
    local->push(done(topics_reply({"unreadable"})));
    auto bad = topics();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "the answer could not be read: a title nobody can read");
    auto seen = local->requests();
    // The requests of the first half are still in the list, so the repair turn of this call is
    // looked up from the back.
    EXPECT_NE(text_of(seen.back().messages[2]).find("the answer did not match the required structure: "),
              std::string::npos);

    // Hostile shapes: nesting far deeper than any reply, and a huge text.
    local->push(done(std::string(100000, '[')));
    // One byte over the limit. Both attempts have to end in an ordinary error; unbounded recursion
    // on the brackets above could exhaust the stack instead.
    local->push(done(std::string(llm::kMaxReplyBytes + 1, ' ')));
    auto deep = topics();
    ASSERT_FALSE(deep.ok());
    EXPECT_TRUE(deep.error().message.starts_with("the answer was not valid JSON (")) << deep.error().message;
}

TEST_F(JsonCall, TheFramingCallWithItsCheck) {
    schema = ws::intro_conclusion_schema();
    // The metaTitle has 44 characters where the check asks for 50 to 60, and it is the one problem
    // reported; the description of 150 characters passes.
    json reply = {{"title", "Boardly review"}, {"summary", "S."}, {"intro", "I."}, {"conclusion", "C."},
                  {"metaTitle", std::string(44, 'm')}, {"metaDescription", std::string(150, 'd')},
                  {"slug", "boardly-review"}, {"keywords", {"boardly"}}, {"faq", json::array()}};
    local->push(done(reply.dump()));
    // Sent a second time unchanged, so the problem outlives the repair turn and comes back with
    // the typed reply.
    local->push(done(reply.dump()));
    writing::transcript::Segment said;
    said.text = "Boardly shares boards.";
    auto source = writing::validate::SourceText::make({said}, "en");
    llm::Call call{std::nullopt, "frame it", schema, "framing", 2500, 0.4f, ai::router::Role::Write};
    auto r = llm::json_call<writing::model::IntroConclusionReply>(
        llm::Target{*router, routing, jobs::model::AiMode::local}, call,
        llm::record_reader<writing::model::IntroConclusionReply>(),
        [&](const writing::model::IntroConclusionReply& x) { return llm::framing_check(x, {}, source, {}); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().value.slug, "boardly-review");
    const std::string problem = "metaTitle must be 50 to 60 characters and contain the focus keyword (it has 44)";
    EXPECT_EQ(r.value().problems, std::vector<std::string>{problem});
    EXPECT_NE(text_of(local->requests()[1].messages[2]).find("- " + problem), std::string::npos);
}

TEST_F(JsonCall, AKeptReplyAnswersTheSameRequestAgainAndOnlyThatOne) {
    const auto folder = dir / "job";
    std::filesystem::create_directories(folder);
    const auto file = folder / std::string(llm::kRepliesFile);
    // Held by pointer so that the test can replace it with a new one that loads the same file, as
    // a later run of the stage would.
    auto calls = std::make_unique<jobs::calls::StageCalls>(file);
    // Takes the prompt and the temperature as arguments because both belong to what identifies a
    // request. It reads calls.get() at each call and so follows next_run to the new object.
    auto ask = [&](std::string prompt, float temperature = 0.2f) {
        llm::Call call{std::string("be a planner"), std::move(prompt), schema, "topics", 150, temperature,
                       ai::router::Role::Segment};
        return llm::json_call<Titles>(llm::Target{*router, routing, jobs::model::AiMode::local, calls.get()}, call,
                                      read_titles, &no_problems);
    };
    // The stage's run ends and the next one starts from the file.
    auto next_run = [&] {
        // end(false) has to come first: make_unique builds the new object, which reads the file,
        // while the old one still exists.
        calls->end(false);
        calls = std::make_unique<jobs::calls::StageCalls>(file);
    };
    local->push(done(topics_reply({"Intro"})));
    ASSERT_EQ(ask("the prompt").value().value.titles, std::vector<std::string>{"Intro"});
    // The same request: the kept reply, nothing sent.
    ASSERT_EQ(ask("the prompt").value().value.titles, std::vector<std::string>{"Intro"});
    EXPECT_EQ(local->requests().size(), 1u);

    // Another prompt or temperature is another request.
    local->push(done(topics_reply({"Other"})));
    // Replies are used up in the order they were pushed, so "Other" answers the new prompt and
    // "Warmer" the new temperature.
    local->push(done(topics_reply({"Warmer"})));
    EXPECT_EQ(ask("another prompt").value().value.titles, std::vector<std::string>{"Other"});
    EXPECT_EQ(ask("the prompt", 0.7f).value().value.titles, std::vector<std::string>{"Warmer"});
    EXPECT_EQ(local->requests().size(), 3u);

    // A reply that gave no usable answer is not kept: the request goes out again.
    local->push(done("not json"));
    local->push(done("still not json"));
    // Both attempts fail, which takes the count from 3 to 5; the "Finally" request makes it 6.
    EXPECT_FALSE(ask("a hard prompt").ok());
    local->push(done(topics_reply({"Finally"})));
    EXPECT_EQ(ask("a hard prompt").value().value.titles, std::vector<std::string>{"Finally"});
    EXPECT_EQ(local->requests().size(), 6u);

    // Kept for the next run in the job's folder, one whole file.
    next_run();
    auto kept = nlohmann::json::parse(files::read_bytes(file).value());
    // The four are "the prompt" at 0.2 and at 0.7, "another prompt", and "a hard prompt" with its
    // later good answer.
    EXPECT_EQ(kept.size(), 4u);
    ASSERT_EQ(ask("another prompt").value().value.titles, std::vector<std::string>{"Other"});
    EXPECT_EQ(local->requests().size(), 6u);

    // A file that does not read keeps nothing; the request is sent.
    calls->end(false);
    // Written between end(false) and the new StageCalls, so that the new object is the one that
    // meets the broken text.
    ASSERT_TRUE(files::write_bytes(file, "{not json").ok());
    calls = std::make_unique<jobs::calls::StageCalls>(file);
    local->push(done(topics_reply({"Fresh"})));
    // This request had "Intro" kept for it earlier; "Fresh" shows that nothing of the old store is
    // left.
    EXPECT_EQ(ask("the prompt").value().value.titles, std::vector<std::string>{"Fresh"});
    EXPECT_EQ(local->requests().size(), 7u);

    // end(true) removes the file, where end(false) left it for the next run.
    calls->end(true);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(JsonCall, AKeptReplyAnswersOnlyTheModelThatGaveIt) {
    const auto file = dir / std::string(llm::kRepliesFile);
    jobs::calls::StageCalls calls(file);
    auto ask = [&] {
        llm::Call call{std::string("be a planner"), "the prompt", schema, "topics", 150, 0.2f,
                       ai::router::Role::Segment};
        return llm::json_call<Titles>(llm::Target{*router, routing, jobs::model::AiMode::local, &calls}, call,
                                      read_titles, &no_problems);
    };
    local->push(done(topics_reply({"First"})));
    ASSERT_EQ(ask().value().value.titles, std::vector<std::string>{"First"});
    // Another model file of the local client: asked afresh, and both kept.
    local->set_model("another.gguf");
    local->push(done(topics_reply({"Second"})));
    ASSERT_EQ(ask().value().value.titles, std::vector<std::string>{"Second"});
    EXPECT_EQ(local->requests().size(), 2u);
    // Back to the name the provider had at the start, since "First" was stored under it and is
    // found again.
    local->set_model("scripted.gguf");
    ASSERT_EQ(ask().value().value.titles, std::vector<std::string>{"First"});
    EXPECT_EQ(local->requests().size(), 2u);
    // Of the three calls, just the last was answered from the store.
    EXPECT_EQ(calls.tally().reused, 1u);
}

// A pause or cancel of the job: the call sends nothing more, not even its
// repair turn, ends with the interrupted stage error and keeps nothing.
TEST_F(JsonCall, AStopEndsTheCallBeforeItsNextRequest) {
    const auto folder = dir / "stopped";
    std::filesystem::create_directories(folder);
    const auto file = folder / std::string(llm::kRepliesFile);
    // Shared with the call through its target, so the test can change the request while the call
    // is running.
    auto control = std::make_shared<jobs::runner::Control>(jobs::runner::kRun);
    jobs::calls::StageCalls run(file);
    auto ask = [&] {
        llm::Call call{std::string("be a planner"), "the prompt", schema, "topics", 150, 0.2f, ai::router::Role::Segment};
        llm::Target target{*router, routing, jobs::model::AiMode::local, &run, control};
        return llm::json_call<Titles>(target, call, read_titles, &no_problems);
    };
    const CallError interrupted{CallError::Kind::stage_failure, jobs::runner::StageError::interrupted(), {}};
    for (auto request : {jobs::runner::kPause, jobs::runner::kCancel}) {
        SCOPED_TRACE(static_cast<int>(request));
        // A new provider and router for each round, so the request counts start from zero. These
        // routers keep their real sleep, which costs nothing here because no scripted reply leads
        // to a retry.
        local = std::make_shared<ScriptedProvider>();
        router = std::make_shared<ai::router::Router>(db, std::make_shared<MemoryKeys>(), local);
        // Asked before the call: nothing is sent.
        control->store(request);
        EXPECT_EQ(ask().error(), interrupted);
        EXPECT_TRUE(local->requests().empty());

        // Asked while the first answer came back unusable: no repair turn.
        control->store(jobs::runner::kRun);
        local->push(done("not json"));
        // A good reply lies ready for the repair turn, so a call that ignored the stop would
        // succeed instead of ending as interrupted.
        local->push(done(topics_reply({"Repaired"})));
        auto provider = local;
        // The flag goes up once the first answer is read.
        struct Pressing : ai::types::LlmProvider {
            std::shared_ptr<ScriptedProvider> inner;
            std::shared_ptr<jobs::runner::Control> flag;
            std::uint8_t press = 0;
            // Answers as the local provider, because the router takes it in that place.
            std::string id() const override { return "local"; }
            bool is_cloud() const override { return false; }
            ai::types::Capabilities capabilities() const override { return {}; }
            ai::types::ProviderResult<ai::types::Completion> complete(ai::types::CompletionRequest r,
                                                                      const ai::types::OnFragment& f) override {
                // The order is the point: the answer is fetched first and the flag raised after,
                // so the stop falls between the first answer and the repair turn.
                auto answer = inner->complete(std::move(r), f);
                flag->store(press);
                return answer;
            }
            ai::types::ProviderResult<std::vector<std::string>> list_models() override { return inner->list_models(); }
        };
        auto pressing = std::make_shared<Pressing>();
        pressing->inner = provider;
        pressing->flag = control;
        pressing->press = request;
        router = std::make_shared<ai::router::Router>(db, std::make_shared<MemoryKeys>(), pressing);
        EXPECT_EQ(ask().error(), interrupted);
        // Counted on the inner provider, which still records what Pressing forwards.
        EXPECT_EQ(local->requests().size(), 1u);
        control->store(jobs::runner::kRun);
    }
    run.end(false);
    // end(false) would leave a file with kept replies in place; here no call gave a usable answer,
    // so there is none.
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace clipwren::testing
