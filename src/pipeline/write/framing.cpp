// The end of the thorough write stage: the sections tidied, the extra
// sections added, the framing written by one checked model call (or taken
// from the outline), then the finishing chain every article goes through and
// article.json.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "jobs/model.hpp"
#include "pipeline/article_rules.hpp"
#include "pipeline/checks/audit.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/write/extras.hpp"
#include "pipeline/write/faq.hpp"
#include "pipeline/checks/gate.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/checks/proofread.hpp"
#include "pipeline/write/end.hpp"
#include "pipeline/write/passes_internal.hpp"
#include "pipeline/write/stage.hpp"
#include "prompts/mod.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/text.hpp"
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


// Each outline section's heading by its id.
std::unordered_map<std::string, std::string> planned_headings(const writing::model::Outline& outline) {
    std::unordered_map<std::string, std::string> out;
    for (const auto& s : outline.sections) out.emplace(s.id, s.heading);
    return out;
}

// The framing texts checked sentence by sentence against the checked sections;
// `checked` says what came of that check.
Result<void, StageError> check_framing(Run& run, Article& a, checks::notes::Framing& checked) {
    const std::string brief = run.ctx.job.options.extra_instructions.value_or("");
    // Only what a check passed is evidence: not the lists made from the points' statements, nor the headings.
    // The video's own words are there for the title, headings and captions checked beside the framing.
    const std::string source = fmt::format("{}\n\nThe video's own words:\n{}",
                                           checks::ledger::checked_text(a.sections, run.screen.subject().language)
                                               .value_or(section_material(checks::notes::checked_only(a.sections))),
                                           video_words(planning::verdicts::excerpts_text(run.points), run.frames));
    const checks::ledger::Final given{.brief = brief,
                                      .language = run.screen.subject().language,
                                      .fallback_title = run.video_title,
                                      .planned_headings = planned_headings(run.outline)};
    const std::string title = a.title;
    CW_TRY_ASSIGN(checked, checks::ledger::check_framing(run.router, run.ctx, a, source, given));
    // The address follows a title that gave way, and is made from the title when its own words were flagged.
    if (a.title != title || a.seo.slug.empty()) a.seo.slug = slugify(a.title);
    return ok_v;
}

// The framing when the model gave none worth keeping: the outline's own title
// and summary, checked like a written one.
Result<void, StageError> outline_framing(Run& run, Article& a, checks::notes::Framing& checked) {
    a.title = run.outline.title;
    a.summary = run.outline.summary;
    a.seo.slug = slugify(run.outline.title);
    a.language = run.screen.subject().language;
    return check_framing(run, a, checked);
}

// A usable reply, cleaned, checked sentence by sentence against the sections;
// `checked` says what came of that check.
Result<void, StageError> take_framing(Run& run, IntroConclusionReply reply, Article& a, checks::notes::Framing& checked) {
    a.seo.meta_title = std::string(unicode::trim(reply.meta_title));
    a.seo.meta_description = std::string(unicode::trim(reply.meta_description));
    const auto slug = unicode::trim(reply.slug);
    a.seo.slug = slugify(slug.empty() ? std::string_view(reply.title) : slug);
    for (const auto& k : reply.keywords) {
        if (auto t = unicode::trim(k); !t.empty()) a.seo.keywords.emplace_back(t);
    }
    const checks::ground::Subject& about = run.screen.subject();
    a.language = about.language;
    a.summary = checks::ground::strip_leaks(checks::ground::clean_text(reply.summary), about);
    a.intro = checks::ground::strip_leaks(checks::ground::clean_text(reply.intro), about);
    a.conclusion = checks::ground::strip_leaks(checks::ground::clean_text(reply.conclusion), about);
    log::info(kLog, "framing: the model wrote {} FAQ item(s)", reply.faq.size());
    for (const auto& item : reply.faq) {
        FaqItem f{checks::ground::clean_text(item.question),
                  checks::ground::strip_leaks(checks::ground::clean_faq_answer(item.answer, about.language), about)};
        if (unicode::trim(f.question).empty() || unicode::trim(f.answer).empty()) continue;
        a.faq.push_back(std::move(f));
    }
    log::info(kLog, "framing: {} FAQ item(s) after cleaning", a.faq.size());

    // A reply without a summary gets the outline's, checked with the rest.
    if (unicode::trim(a.summary).empty()) a.summary = run.outline.summary;
    // The title is checked with the rest; a reply without one gets the outline's.
    a.title = std::string(unicode::trim(reply.title));
    if (a.title.empty()) a.title = run.outline.title;
    CW_TRY(check_framing(run, a, checked));
    log::info(kLog, "framing: {} FAQ item(s) after the fact check", a.faq.size());

    a.intro = checks::ground::drop_overlapping(a.intro, {a.summary}, about.language);
    a.conclusion = checks::ground::drop_overlapping(a.conclusion, {a.summary, a.intro}, about.language);
    return ok_v;
}

// Overused phrases out of the framing texts and the FAQ answers, whichever way the framing came.
void strip_overused(Article& a, const checks::ground::Subject& about) {
    for (auto* text : {&a.summary, &a.intro, &a.conclusion})
        *text = checks::ground::strip_banned(*text, checks::ground::BANNED_PHRASES, about);
    a.intro = checks::ground::drop_overlapping(a.intro, {a.summary}, about.language);
    a.conclusion = checks::ground::drop_overlapping(a.conclusion, {a.summary, a.intro}, about.language);
    std::vector<FaqItem> kept;
    for (auto& item : a.faq) {
        item.answer = checks::ground::strip_banned(item.answer, checks::ground::BANNED_PHRASES, about);
        if (!unicode::trim(item.answer).empty()) kept.push_back(std::move(item));
    }
    a.faq = std::move(kept);
    log::info(kLog, "framing: {} FAQ item(s) after removing overused phrases", a.faq.size());
}

void strip_presenter_names(const Run& run, Article& a) {
    if (run.presenter.empty()) return;
    const auto words = checks::ground::name_words(run.presenter);
    for (auto* text : {&a.summary, &a.intro, &a.conclusion, &a.seo.meta_description})
        *text = checks::ground::without_presenter(*text, words, run.screen.subject());
    std::vector<FaqItem> kept;
    for (auto& item : a.faq) {
        item.question = checks::ground::strip_attributions(item.question, words, run.screen.subject());
        item.answer = checks::ground::without_presenter(item.answer, words, run.screen.subject());
        if (unicode::trim(item.answer).empty() ||
            checks::ground::strip_presenter(item.question, words, run.screen.subject()) != item.question)
            continue;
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
    const bool listicle = o.content_type == model::ContentType::listicle;
    finish_sections(body, listicle, run.screen.subject().language);
    if (listicle) article_rules::number_items(body);

    CW_TRY_ASSIGN(auto extras, write::extras::build(run.router, ctx, body, run.points, run.presenter, run.screen.subject()));
    std::vector<ArticleSection> sections =
        article_rules::place_extras(std::move(extras.before), std::move(body), std::move(extras.after));

    const auto& outline = run.outline;
    // The framing is written from the checked sections; only when none is,
    // from all of them (its own check then finds no evidence and says so).
    const std::vector<ArticleSection> evidence = checks::notes::written_from(sections);
    const Json context{{"outline_title", outline.title},
                       {"sections", framing_sections(evidence)},
                       {"focus_keyword", outline.focus_keyword},
                       {"secondary_keywords", text::join(outline.secondary_keywords, ", ")},
                       {"angle", outline.angle},
                       {"content_type", std::string(llm::content_type_prompt_name(o.content_type))}};
    auto prompt = prompts::render("intro_conclusion", context);
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));
    const Json schema = writing::schema::intro_conclusion_schema();
    const auto section_numbers = gist_numbers(evidence, run.screen.subject().language);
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
    checks::notes::Framing framing_checked = checks::notes::Framing::checked;
    if (!framed.ok()) {
        CW_TRY(llm::stage_failure(framed.error(), kLog, "the framing could not be written",
                                  "the outline's title and summary are used"));
        CW_TRY(outline_framing(run, a, framing_checked));
    } else if (unusable_framing(framed.value().problems)) {
        log::warn(kLog, "the framing was refused ({}); the outline's title and summary are used",
                  text::join(framed.value().problems, "; "));
        CW_TRY(outline_framing(run, a, framing_checked));
    } else {
        CW_TRY(take_framing(run, std::move(framed.value().value), a, framing_checked));
    }
    strip_overused(a, run.screen.subject());

    a.language = article_rules::article_language(run.ctx, run.transcript_language);
    if (a.title.empty()) a.title = outline.title;
    a.prompt_version = std::string(writing::article::kPromptVersion);

    const std::string product = checks::ground::product_name(run.video_title);
    const bool hide_faces = o.hide_faces != model::HideFaces::off;
    finish_article(a, run.frames, product, hide_faces);
    if (!o.skip_review) {
        CW_TRY_ASSIGN(std::string system, llm::system_prompt(ctx, run.words_per_section, run.target_words));
        CW_TRY_ASSIGN(const bool changed, checks::audit::audit_framing(run.router, ctx, a, outline.focus_keyword, system, true,
                                                                                run.screen.subject().video_text));
        if (changed) {
            // The audit keeps only a framing its own check passed whole.
            framing_checked = checks::notes::Framing::checked;
            finish_article(a, run.frames, product, hide_faces);
        }
    }
    strip_presenter_names(run, a);

    ground_tidy(a);
    CW_TRY(write::faq::ensure(run.router, ctx, a, framing_checked, run.screen.subject()));
    // The top-up's new items keep to the same rule.
    strip_presenter_names(run, a);
    CW_TRY_ASSIGN(generation.language_corrections, checks::proofread::run(run.router, ctx, a));

    Ending ending{.presenter = run.presenter, .subject = run.screen.subject()};
    ending.listicle = listicle;
    ending.model_list_count = outline.sections.size();
    ending.focus_keyword = outline.focus_keyword;
    ending.generation = std::move(generation);
    for (const auto& s : run.segments) ending.spoken_words += unicode::count_words(s.text);
    ending.framing = framing_checked;
    ending.written_words = run.written_words;
    ending.kept_words = run.kept_words;
    ending.evidence = video_words(planning::verdicts::excerpts_text(run.points), run.frames);
    ending.fallback_title = run.video_title;
    ending.planned_headings = planned_headings(outline);
    CW_TRY(end_article(run.router, ctx, a, std::move(ending)));

    if (auto saved = files::write_bytes(ctx.dir / "article.json", a.write_pretty_json()); !saved.ok())
        return err(StageError::fatal(saved.error()));
    log::info(kLog, "thorough mode: {} section(s), {} word(s), {} correction(s)", a.sections.size(), a.word_count(),
              a.generation->language_corrections);
    checks::notes::Removed removed;
    for (const auto& s : a.sections) removed += checks::notes::counts_of(s.warnings);
    log::info(kLog, "{}",
              checks::notes::log_line(removed, checks::notes::unchecked_sections(a.sections), a.generation->fallback_sections.size()));
    if (framing_checked == checks::notes::Framing::unchecked)
        log::warn(kLog, "the summary, introduction, conclusion and FAQ could not be checked");
    if (framing_checked == checks::notes::Framing::unreliable)
        log::warn(kLog, "the summary, introduction, conclusion and FAQ could not be checked reliably");
    ctx.report(1.0, fmt::format("{} words", a.word_count()));
    return ok_v;
}

}  // namespace clipwren::pipeline::write
