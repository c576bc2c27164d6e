// The extras step of the thorough writer: which content types ask a model
// for the fixed lists, the one call that fills them, and what is kept.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "jobs/model.hpp"
#include "jobs/runner.hpp"
#include "pipeline/article_rules.hpp"
#include "pipeline/write/extras.hpp"
#include "pipeline/checks/entries.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/llm.hpp"
#include "prompts/mod.hpp"
#include "util/log.hpp"
#include "writing/schema.hpp"

namespace clipwren::pipeline::write::extras {

namespace {

using jobs::model::ContentType;
using jobs::runner::StageError;
using Json = nlohmann::json;

constexpr std::string_view kLog = "pipeline::write::extras";
constexpr std::uint32_t kBudget = 1500;
constexpr float kTemperature = 0.2f;

// The lists reply as it stands: no check beyond its schema.
std::vector<std::string> no_problems(const ExtrasReply&) { return {}; }

}  // namespace

// A section's text under its heading, which the prompt prints itself: one
// line per paragraph, item, caption and quote, a sub-heading marked as one.
std::string body_text(const ArticleSection& section) {
    std::string out;
    auto line = [&](std::string_view prefix, const std::string& text) {
        if (!out.empty()) out += '\n';
        out += prefix;
        out += text;
    };
    for (const auto& b : section.blocks) {
        if (auto* p = b.as<Block::Paragraph>()) line("", p->text);
        else if (auto* f = b.as<Block::Figure>()) line("", f->caption);
        else if (auto* l = b.as<Block::List>())
            for (const auto& item : l->items) line("", item);
        else if (auto* h = b.as<Block::Heading>()) line("### ", h->text);
        else if (auto* q = b.as<Block::Quote>()) line("", q->text);
    }
    return out;
}

Result<Extras, StageError> build(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                 const std::vector<ArticleSection>& body, const std::vector<Verdict>& points,
                                 const std::vector<checks::ground::Name>& presenter_names,
                                 const checks::ground::Subject& subject) {
    const auto& o = ctx.job.options;
    const ContentType type = o.content_type;
    if (type == ContentType::listicle) {
        Extras out;
        if (!body.empty()) {
            if (auto glance = list_at_a_glance(body, subject.language)) out.after.push_back(std::move(*glance));
        }
        return out;
    }
    if (body.empty()) return Extras{};
    if (type == ContentType::seo && o.skip_review) return Extras{};

    Extras model_free = deterministic(type, body, points, subject.language);
    drop_presenter_items(model_free, presenter_names, subject);

    // Sections nobody could check are no evidence for the lists: neither
    // written from nor checked against.
    Json sections = Json::array();
    for (const auto& s : checks::notes::written_from(body)) sections.push_back({{"heading", s.heading}, {"text", body_text(s)}});
    Json listed = Json::array();
    for (const auto& p : points) listed.push_back({{"kind", p.kind}, {"statement", p.statement}});
    const Json context{{"content_type", std::string(llm::content_type_prompt_name(type))},
                       {"first_person", o.first_person},
                       {"sections", std::move(sections)},
                       {"points", std::move(listed)}};
    auto prompt = prompts::render("extras", context);
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));
    CW_TRY_ASSIGN(auto system, llm::system_prompt(ctx, 200, 1000));
    const Json schema = writing::schema::extras_schema();

    const llm::Call call{std::move(system), std::move(prompt).value(), schema, "extras", kBudget, kTemperature,
                         ai::router::Role::Write};
    auto reply = llm::json_call<ExtrasReply>(
        llm::target_of(router, ctx), call, [](const Json& v) { return ExtrasReply::from_json_value(v); }, no_problems);
    if (!reply.ok()) {
        CW_TRY(llm::stage_failure(reply.error(), kLog, "the fixed lists could not be made",
                                  "the article gets only what needs no model"));
        return model_free;
    }
    ExtrasReply lists = std::move(reply.value().value);
    clean_lists(lists, o.first_person, presenter_names, subject);

    // The points' own excerpts, never their statements: a cons item topped
    // up from a statement is then held to what the video said.
    const std::string source =
        fmt::format("{}\n\nThe video's own words:\n{}",
                    checks::ledger::checked_text(body, subject.language)
                        .value_or(planning::verdicts::article_text(checks::notes::checked_only(body))),
                    planning::verdicts::excerpts_text(points));
    // The lists are the model's words: checked section by section like the
    // fast writer's, so a check without a usable answer, or one not
    // believed, marks them, and the items it takes out are counted.
    auto made = assemble(type, o.first_person, std::move(lists), points, body, {}, presenter_names, subject);
    CW_TRY(check_lists(router, ctx, made, source, false, 0, article_rules::article_language(ctx, std::nullopt)));
    for (auto& s : made.before) model_free.before.push_back(std::move(s));
    for (auto& s : made.after) model_free.after.push_back(std::move(s));
    return model_free;
}

}  // namespace clipwren::pipeline::write::extras
