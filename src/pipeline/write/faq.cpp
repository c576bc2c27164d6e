// The FAQ top-up: one call for new questions, screened against the article.
#include "pipeline/write/faq.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "jobs/runner.hpp"
#include "pipeline/checks/audit.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/write/extras.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "prompts/mod.hpp"
#include "util/unicode.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "writing/schema.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::write::faq {

namespace {

using jobs::model::ContentType;
using jobs::runner::StageError;
using Json = nlohmann::json;

constexpr std::string_view kLog = "pipeline::write::faq";
// An article with 2 questions has a need of 3: the call asks for 3 + 2 = 5, and at most 3 of those
// that pass the screen are added. One that already has 3 or more is left alone, so the target is a
// goal for short lists and not a minimum for all.
constexpr std::size_t kTarget = 5;
constexpr std::size_t kRunsAtMost = 2;
constexpr std::size_t kAskedExtra = 2;
constexpr std::uint32_t kBudget = 1500;
constexpr float kTemperature = 0.3f;
constexpr std::size_t kMinQuestionChars = 12;
constexpr std::size_t kMinAnswerWords = 5;
// The lowest share, as planning::verdicts::coverage measures it, of an answer that the article's
// text must bear out; exactly 0.7 still passes.
constexpr double kMinCoverage = 0.7;

const json::Field<Reply> kFields[] = {
    {{"faq", true, true},
     [](const json::Reader& r, const json::Value& v, Reply& o) { return writing::article::read_faq_list(r, v, o.faq); }},
};

// An empty list gives false, so the first candidate for an article without questions can't be
// turned away as a repeat.
bool near_any(const std::vector<FaqItem>& items, std::string_view question) {
    return std::any_of(items.begin(), items.end(),
                       [&](const FaqItem& i) { return checks::ground::same_caption(i.question, question); });
}

}  // namespace

// A reply that does not fit the field table comes back as error text, not as a half-filled Reply.
Result<Reply, std::string> Reply::from_json_value(const nlohmann::json& v) {
    Reply out;
    auto r = json::read_record(json::Reader::for_argument(), json::from_nlohmann(v), "Reply", kFields, out);
    if (!r.ok()) return err(r.error().text());
    return out;
}

// The text that answers are screened against. Summary, intro and conclusion count only when the
// framing was checked, the same condition ensure uses for the prompt; the two must change
// together, or answers drawn from shown text would fail the screen. The title counts either way.
std::string article_text(const Article& a, checks::notes::Framing framing) {
    const bool framed = framing == checks::notes::Framing::checked;
    const std::string body = planning::verdicts::article_text(checks::notes::checked_only(a.sections));
    return framed ? a.title + " " + a.summary + " " + a.intro + " " + body + " " + a.conclusion : a.title + " " + body;
}

// Keeps the candidates that pass every test, in the order given. The result may be empty, and it
// is not cut to the number needed; ensure does that.
std::vector<FaqItem> usable(std::vector<FaqItem> items, const std::vector<FaqItem>& existing,
                            std::string_view article_text, bool first_person, const checks::ground::Subject& subject) {
    const auto article_numbers = writing::validate::numbers_in(article_text, subject.language);
    const std::set<std::string> known(article_numbers.begin(), article_numbers.end());
    std::vector<FaqItem> kept;
    for (auto& item : items) {
        std::string question = unicode::collapse_white_space(item.question);
        // Cleaning comes before the tests, so the word count, coverage and numbers are judged on
        // the very text that is stored, and an answer that cleaning shortens below 5 words is
        // dropped.
        std::string answer = checks::ground::strip_leaks(checks::ground::clean_faq_answer(item.answer, subject.language), subject);
        if (!first_person && (checks::audit::uses_first_person(question) || checks::audit::uses_first_person(answer))) continue;
        if (planning::verdicts::about_the_reviewer(answer, subject.language)) continue;
        if (unicode::char_count(question) < kMinQuestionChars || !question.ends_with('?')) continue;
        if (unicode::count_words(answer) < kMinAnswerWords) continue;
        if (planning::verdicts::coverage(answer, article_text) < kMinCoverage) continue;
        // Stems alone let an answer change a figure; every number must be the article's own.
        const auto numbers = writing::validate::numbers_in(answer, subject.language);
        // An answer without numbers passes, while a single number the article lacks drops the
        // whole item.
        if (!std::all_of(numbers.begin(), numbers.end(), [&](const std::string& n) { return known.count(n) > 0; }))
            continue;
        // Comparing with kept as well makes the first of two similar candidates win. This has to
        // run before the question is moved into kept.
        if (near_any(existing, question) || near_any(kept, question)) continue;
        kept.push_back(FaqItem{std::move(question), std::move(answer)});
    }
    return kept;
}

Result<void, StageError> ensure(ai::router::Router& router, jobs::runner::StageCtx& ctx, Article& article,
                                checks::notes::Framing framing, const checks::ground::Subject& subject) {
    const auto& options = ctx.job.options;
    if (options.content_type == ContentType::podcast || options.content_type == ContentType::interview ||
        options.skip_review || article.faq.size() > kRunsAtMost)
        return ok_v;
    // Can't wrap below zero: the return above leaves at most 2 questions here, so the need is 3 to
    // 5.
    const std::size_t need = kTarget - article.faq.size();

    Json existing = Json::array();
    for (const auto& item : article.faq) existing.push_back(item.question);
    // Only checked text is shown to be drawn from; a framing nobody could check is left out.
    Json sections = Json::array();
    for (const auto& s : checks::notes::written_from(article.sections))
        sections.push_back({{"heading", s.heading}, {"text", write::extras::body_text(s)}});
    const bool framed = framing == checks::notes::Framing::checked;
    const std::string none;
    const Json context{{"wanted", need + kAskedExtra},
                       {"first_person", options.first_person},
                       {"existing", std::move(existing)},
                       {"title", article.title},
                       {"summary", framed ? article.summary : none},
                       {"intro", framed ? article.intro : none},
                       {"conclusion", framed ? article.conclusion : none},
                       {"sections", std::move(sections)}};
    auto prompt = prompts::render("faq", context);
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));
    CW_TRY_ASSIGN(auto system, llm::system_prompt(ctx, 200, 1000));

    const Json schema = writing::schema::faq_schema();
    const llm::Call call{std::move(system), std::move(prompt).value(), schema, "faq", kBudget, kTemperature,
                         ai::router::Role::Write};
    auto reply = llm::json_call<Reply>(llm::target_of(router, ctx), call, [](const Json& v) { return Reply::from_json_value(v); },
                                       [](const Reply&) { return std::vector<std::string>{}; });
    if (!reply.ok()) {
        // A failure that stage_failure hands back as an error ends the stage; after any other, the
        // article goes on with the questions it had.
        CW_TRY(llm::stage_failure(reply.error(), kLog, "the questions could not be made", "the FAQ stays as it is"));
        return ok_v;
    }

    // The existing questions are screened against again here, since listing them in the prompt
    // does not stop the model from repeating one.
    auto kept = usable(std::move(reply.value().value.faq), article.faq, article_text(article, framing), options.first_person,
                       subject);
    // The screen may leave fewer than needed, even none, and the FAQ then stays below 5 without a
    // second call; any surplus is dropped from the end.
    const std::size_t added = std::min(need, kept.size());
    for (std::size_t i = 0; i < added; ++i) article.faq.push_back(std::move(kept[i]));
    log::info(kLog, "FAQ: {} question(s) added; the article now has {}", added, article.faq.size());
    return ok_v;
}

}  // namespace clipwren::pipeline::write::faq
