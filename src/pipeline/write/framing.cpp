// The end of the thorough write stage: the sections tidied, the extra
// sections added, the framing written by one checked model call (or taken
// from the outline), then the finishing chain every article goes through and
// article.json.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "jobs/model.hpp"
#include "pipeline/article_rules.hpp"
#include "pipeline/checks/audit.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/write/extras.hpp"
#include "pipeline/write/faq.hpp"
#include "pipeline/checks/gate.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/checks/proofread.hpp"
#include "pipeline/write/passes_internal.hpp"
#include "pipeline/write/stage.hpp"
#include "prompts/mod.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "writing/schema.hpp"

namespace clipwren::pipeline::write {

namespace {

namespace model = jobs::model;
using writing::article::Article;
using writing::article::FaqItem;
using writing::article::Generation;
using writing::model::IntroConclusionReply;
using Json = nlohmann::json;

constexpr std::uint32_t kFramingBudget = 2500;
constexpr float kFramingTemperature = 0.4f;

// What keeps a framing reply from being used at all.
bool unusable_framing(const std::vector<std::string>& problems) {
    for (const auto& p : problems) {
        if (p.find("appear nowhere") != std::string::npos || p.find("must all be filled") != std::string::npos)
            return true;
    }
    return false;
}

Json framing_sections(const std::vector<ArticleSection>& sections) {
    Json out = Json::array();
    for (const auto& s : sections) out.push_back({{"heading", s.heading}, {"text", section_text(s.blocks)}});
    return out;
}

// Every section as "## heading" and its text: what the framing is checked against.
std::string section_material(const std::vector<ArticleSection>& sections) {
    std::string out;
    for (const auto& s : sections) {
        if (!out.empty()) out += "\n\n";
        out += "## " + s.heading + "\n" + section_text(s.blocks);
    }
    return out;
}


// The framing when the model gave none worth keeping: the outline's own title and summary.
void outline_framing(const writing::model::Outline& outline, Article& a) {
    a.title = outline.title;
    a.summary = outline.summary;
    a.seo.slug = slugify(outline.title);
}

// A usable reply, cleaned, checked sentence by sentence against the sections;
// `checked` false when that check gave no usable answer.
Result<void, StageError> take_framing(Run& run, IntroConclusionReply reply, Article& a, bool& checked) {
    a.seo.meta_title = std::string(unicode::trim(reply.meta_title));
    a.seo.meta_description = std::string(unicode::trim(reply.meta_description));
    const auto slug = unicode::trim(reply.slug);
    a.seo.slug = slugify(slug.empty() ? std::string_view(reply.title) : slug);
    for (const auto& k : reply.keywords) {
        if (auto t = unicode::trim(k); !t.empty()) a.seo.keywords.emplace_back(t);
    }
    a.summary = ground::strip_leaks(ground::clean_text(reply.summary));
    a.intro = ground::strip_leaks(ground::clean_text(reply.intro));
    a.conclusion = ground::strip_leaks(ground::clean_text(reply.conclusion));
    log::info(kLog, "framing: the model wrote {} FAQ item(s)", reply.faq.size());
    for (const auto& item : reply.faq) {
        FaqItem f{ground::clean_text(item.question), ground::strip_leaks(ground::clean_faq_answer(item.answer))};
        if (unicode::trim(f.question).empty() || unicode::trim(f.answer).empty()) continue;
        a.faq.push_back(std::move(f));
    }
    log::info(kLog, "framing: {} FAQ item(s) after cleaning", a.faq.size());

    const std::string brief = run.ctx.job.options.extra_instructions.value_or("");
    CW_TRY_ASSIGN(checked, ground::check_framing(run.router, run.ctx, a, section_material(a.sections), brief));
    log::info(kLog, "framing: {} FAQ item(s) after the fact check", a.faq.size());

    if (unicode::trim(a.summary).empty()) a.summary = run.outline.summary;
    a.intro = ground::drop_overlapping(a.intro, {a.summary});
    a.conclusion = ground::drop_overlapping(a.conclusion, {a.summary, a.intro});
    a.title = std::string(unicode::trim(reply.title));
    return ok_v;
}

// Overused phrases out of the framing texts and the FAQ answers, whichever way the framing came.
void strip_overused(Article& a) {
    for (auto* text : {&a.summary, &a.intro, &a.conclusion}) *text = ground::strip_banned(*text, ground::BANNED_PHRASES);
    a.intro = ground::drop_overlapping(a.intro, {a.summary});
    a.conclusion = ground::drop_overlapping(a.conclusion, {a.summary, a.intro});
    std::vector<FaqItem> kept;
    for (auto& item : a.faq) {
        item.answer = ground::strip_banned(item.answer, ground::BANNED_PHRASES);
        if (!unicode::trim(item.answer).empty()) kept.push_back(std::move(item));
    }
    a.faq = std::move(kept);
    log::info(kLog, "framing: {} FAQ item(s) after removing overused phrases", a.faq.size());
}

void strip_presenter_names(const Run& run, Article& a) {
    if (run.presenter.empty()) return;
    const auto words = ground::name_words(run.presenter);
    for (auto* text : {&a.summary, &a.intro, &a.conclusion, &a.seo.meta_description})
        *text = ground::strip_presenter(*text, words);
    std::vector<FaqItem> kept;
    for (auto& item : a.faq) {
        item.answer = ground::strip_presenter(item.answer, words);
        if (unicode::trim(item.answer).empty() || ground::strip_presenter(item.question, words) != item.question) continue;
        kept.push_back(std::move(item));
    }
    a.faq = std::move(kept);
}

}  // namespace

Result<void, StageError> finish(Run& run, Generation generation) {
    StageCtx& ctx = run.ctx;
    const auto& o = ctx.job.options;
    auto& body = run.sections;

    for (const auto& s : body) {
        const bool fell_back = std::any_of(s.warnings.begin(), s.warnings.end(), [](const std::string& w) {
            return w.find(kFallbackMark) != std::string::npos;
        });
        if (fell_back) generation.fallback_sections.push_back(s.id);
    }
    finish_sections(body);
    const bool listicle = o.content_type == model::ContentType::listicle;
    if (listicle) article_rules::number_items(body);

    CW_TRY_ASSIGN(auto extras, extras::build(run.router, ctx, body, run.points, run.presenter));
    std::vector<ArticleSection> sections =
        article_rules::place_extras(std::move(extras.before), std::move(body), std::move(extras.after));

    const auto& outline = run.outline;
    const Json context{{"outline_title", outline.title},
                       {"sections", framing_sections(sections)},
                       {"focus_keyword", outline.focus_keyword},
                       {"secondary_keywords", joined(outline.secondary_keywords, ", ")},
                       {"angle", outline.angle},
                       {"content_type", std::string(llm::content_type_prompt_name(o.content_type))}};
    auto prompt = prompts::render("intro_conclusion", context);
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));
    const Json schema = writing::schema::intro_conclusion_schema();
    const auto section_numbers = gist_numbers(sections);
    const llm::Call call{run.framing_system, std::move(prompt).value(), schema,
                         "framing",          kFramingBudget,           kFramingTemperature,
                         ai::router::Role::Write};
    auto framed = llm::json_call<IntroConclusionReply>(
        llm::target_of(run.router, ctx), call, llm::record_reader<IntroConclusionReply>(),
        [&](const IntroConclusionReply& r) {
            return llm::framing_check(r, o.brand_voice_avoid, run.source, section_numbers);
        });

    Article a;
    a.sections = std::move(sections);
    bool framing_checked = true;
    if (!framed.ok()) {
        CW_TRY(llm::stage_failure(framed.error(), kLog, "the framing could not be written",
                                  "the outline's title and summary are used"));
        outline_framing(outline, a);
    } else if (unusable_framing(framed.value().problems)) {
        log::warn(kLog, "the framing was refused ({}); the outline's title and summary are used",
                  joined(framed.value().problems, "; "));
        outline_framing(outline, a);
    } else {
        CW_TRY(take_framing(run, std::move(framed.value().value), a, framing_checked));
    }
    strip_overused(a);

    a.language = article_rules::article_language(run.ctx, run.transcript_language);
    if (a.title.empty()) a.title = outline.title;
    a.prompt_version = std::string(writing::article::kPromptVersion);

    const std::string product = ground::product_name(run.video_title);
    const bool hide_faces = o.hide_faces != model::HideFaces::off;
    finish_article(a, run.frames, product, hide_faces);
    if (!o.skip_review) {
        CW_TRY_ASSIGN(std::string system, llm::system_prompt(ctx, run.words_per_section, run.target_words));
        CW_TRY_ASSIGN(const bool changed, audit::audit_framing(run.router, ctx, a, outline.focus_keyword, system, true));
        if (changed) finish_article(a, run.frames, product, hide_faces);
    }
    strip_presenter_names(run, a);

    ground_tidy(a);
    CW_TRY(faq::ensure(run.router, ctx, a));
    // The top-up's new items keep to the same rule.
    strip_presenter_names(run, a);
    CW_TRY_ASSIGN(generation.language_corrections, proofread::run(run.router, ctx, a));
    if (listicle) {
        const auto k = static_cast<std::size_t>(
            std::count_if(a.sections.begin(), a.sections.end(), [](const auto& s) { return !article_rules::is_extra(s); }));
        a.title = ground::fix_list_number(a.title, k);
        a.seo.meta_title = ground::fix_list_number(a.seo.meta_title, k);
    }
    if (audit::seo_checks_apply(o.content_type)) generation.seo_issues = audit::seo_issues(a, outline.focus_keyword);
    a.generation = std::move(generation);

    ground_tidy(a);
    std::uint64_t spoken = 0;
    for (const auto& s : run.segments) spoken += unicode::split_white_space(s.text).size();
    if (auto refused = gate::check(a, spoken)) {
        // A run after this one writes afresh rather than the refused article again.
        llm::spend_replies(ctx);
        return err(StageError::fatal(*refused));
    }
    notes::add_article_notes(a.sections, framing_checked, run.kept_words, run.written_words);

    if (auto saved = files::write_bytes(ctx.dir / "article.json", a.write_pretty_json()); !saved.ok())
        return err(StageError::fatal(saved.error()));
    log::info(kLog, "thorough mode: {} section(s), {} word(s), {} correction(s)", a.sections.size(), a.word_count(),
              a.generation->language_corrections);
    notes::Removed removed;
    for (const auto& s : a.sections) removed += notes::counts_of(s.warnings);
    log::info(kLog, "{}",
              notes::log_line(removed, notes::unchecked_sections(a.sections), a.generation->fallback_sections.size()));
    if (!framing_checked) log::warn(kLog, "the summary, introduction, conclusion and FAQ could not be checked");
    ctx.report(1.0, fmt::format("{} words", a.word_count()));
    return ok_v;
}

}  // namespace clipwren::pipeline::write
