// The framing audit: one model rewrite of the framing against its findings,
// screened by numbers, text rules, the findings count and the ground check.
// Every change is made on a copy that replaces the article only at the end.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "jobs/runner.hpp"
#include "pipeline/checks/audit.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/llm.hpp"
#include "prompts/mod.hpp"
#include "util/unicode.hpp"
#include "util/log.hpp"
#include "writing/model.hpp"
#include "writing/schema.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::checks::audit {

namespace {

using Json = nlohmann::json;
using jobs::runner::StageError;
using writing::model::IntroConclusionReply;

constexpr std::string_view kLog = "pipeline::checks::audit";
constexpr std::uint32_t kBudget = 2500;
constexpr std::size_t kMostFaq = 5;
constexpr std::size_t kIntroFloor = 45;
constexpr std::size_t kConclusionFloor = 35;

std::set<std::string> numbers_of(std::string_view text, std::string_view language) {
    auto list = writing::validate::numbers_in(text, language);
    return {list.begin(), list.end()};
}

Json context_of(const Article& a, const std::vector<std::string>& findings, std::string_view keyword,
                std::string_view content_type) {
    Json faq = Json::array();
    for (const auto& item : a.faq) faq.push_back({{"question", item.question}, {"answer", item.answer}});
    // Sections nobody could check reliably are no evidence for the framing.
    Json sections = Json::array();
    for (const auto& s : checks::notes::written_from(a.sections))
        sections.push_back({{"heading", s.heading}, {"text", section_text(s)}});
    return Json{{"title", a.title},
                {"summary", a.summary},
                {"intro", a.intro},
                {"conclusion", a.conclusion},
                {"meta_title", a.seo.meta_title},
                {"meta_description", a.seo.meta_description},
                {"faq", std::move(faq)},
                {"findings", findings},
                {"sections", std::move(sections)},
                {"focus_keyword", keyword},
                {"content_type", content_type}};
}

std::string cleaned(std::string_view text, const checks::ground::Subject& subject) {
    return checks::ground::strip_banned(checks::ground::strip_leaks(checks::ground::clean_text(text), subject),
                                        OVERUSED_PHRASES, subject);
}

// Words left of a pruned text, against its floor and the words it had.
bool long_enough(const std::string& pruned, const std::string& whole, std::size_t floor) {
    const std::size_t left = unicode::count_words(pruned), before = unicode::count_words(whole);
    return left == before || (left >= floor && 2 * left >= before);
}

}  // namespace

Result<bool, StageError> audit_framing(ai::router::Router& router, jobs::runner::StageCtx& ctx, Article& article,
                                       std::string_view focus_keyword, std::string_view system_prompt, bool force,
                                       std::string_view video_text) {
    const auto& options = ctx.job.options;
    const bool seo_checks = seo_checks_apply(options.content_type);
    const auto before = framing_findings(article, focus_keyword, seo_checks, options.first_person, video_text);
    // The article's own language and keyword; the product is the title's.
    checks::ground::Subject subject{article.language.empty() ? std::string("en") : article.language,
                                    checks::ground::product_name(article.title), std::string(focus_keyword)};
    subject.video_text = video_text;
    if (before.empty() && !force) return false;

    auto prompt = prompts::render(
        "audit_framing", context_of(article, before, focus_keyword, llm::content_type_prompt_name(options.content_type)));
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));
    const Json schema = writing::schema::intro_conclusion_schema();
    llm::Call call{std::string(system_prompt), std::move(prompt).value(), schema, "framing", kBudget, 0.2f,
                   ai::router::Role::Write};
    auto answer = llm::json_call<IntroConclusionReply>(
        llm::target_of(router, ctx), call, llm::record_reader<IntroConclusionReply>(), [](const IntroConclusionReply& r) {
            std::vector<std::string> problems;
            if (unicode::trim(r.title).empty() || unicode::trim(r.intro).empty() || unicode::trim(r.conclusion).empty())
                problems.push_back("title, intro and conclusion must all be filled in");
            return problems;
        });
    if (!answer.ok()) {
        CW_TRY(llm::stage_failure(answer.error()));
        return false;
    }
    if (!answer.value().problems.empty()) return false;
    const IntroConclusionReply& reply = answer.value().value;

    // Numbers must come from the sections or the framing as it stood.
    std::set<std::string> known;
    for (const auto& s : article.sections)
        if (checks::notes::is_checked(s))
            for (const auto& t : block_texts(s.blocks)) known.merge(numbers_of(t, subject.language));
    known.merge(
        numbers_of(fmt::format("{} {} {}", article.summary, article.intro, article.conclusion), subject.language));
    auto invents = [&subject](std::string_view text, const std::set<std::string>& from) {
        for (const auto& n : writing::validate::numbers_in(text, subject.language))
            if (!from.count(n)) return true;
        return false;
    };
    if (invents(fmt::format("{} {} {}", reply.summary, reply.intro, reply.conclusion), known)) return false;
    // The FAQ may also keep the numbers of the FAQ it replaces.
    std::set<std::string> known_to_faq = known;
    for (const auto& part : parts_of(article.faq)) known_to_faq.merge(numbers_of(part, subject.language));

    Article copy = article;
    if (auto t = unicode::trim(reply.title); !t.empty()) copy.title = checks::ground::polish_heading(t);
    for (auto [from, to] : {std::pair{&reply.summary, &copy.summary}, std::pair{&reply.intro, &copy.intro},
                            std::pair{&reply.conclusion, &copy.conclusion}}) {
        if (auto text = cleaned(*from, subject); !text.empty()) *to = std::move(text);
    }
    if (auto t = unicode::trim(reply.meta_title); !t.empty()) copy.seo.meta_title = checks::ground::polish_heading(t);
    if (auto t = unicode::trim(reply.meta_description); !t.empty()) copy.seo.meta_description = std::string(t);

    std::vector<FaqItem> faq;
    for (const auto& item : reply.faq) {
        FaqItem clean{checks::ground::clean_text(item.question), checks::ground::strip_leaks(checks::ground::clean_faq_answer(item.answer, subject.language), subject)};
        if (clean.question.empty() || clean.answer.empty()) continue;
        // An answer's numbers are checked like the framing's; an item that invents one goes.
        if (invents(clean.question + " " + clean.answer, known_to_faq)) continue;
        faq.push_back(std::move(clean));
    }
    log::info(kLog, "framing audit: the model wrote {} FAQ item(s); the article had {}", faq.size(), article.faq.size());
    if (!faq.empty()) {
        if (faq.size() > kMostFaq) faq.resize(kMostFaq);
        copy.faq = std::move(faq);
    }
    copy.intro = checks::ground::drop_overlapping(copy.intro, {copy.summary}, subject.language);
    copy.conclusion = checks::ground::drop_overlapping(copy.conclusion, {copy.summary, copy.intro}, subject.language);

    if (framing_findings(copy, focus_keyword, seo_checks, options.first_person, video_text).size() > before.size())
        return false;

    // Every text the edit puts in place (summary, intro, conclusion, FAQ) is
    // checked as the framing it replaces was, short ones included, against the
    // checked sections only. A check that could not judge it, or was not
    // believed, leaves the checked framing as it was.
    const std::string brief = options.extra_instructions.value_or("");
    Article checked = copy;
    const std::string source = checks::ledger::checked_text(copy.sections, subject.language).value_or(article_source(copy));
    // A new title or meta text goes in the same call; a flagged title gives way to the one it replaced.
    const checks::ledger::Final given{.brief = brief, .language = subject.language, .fallback_title = article.title};
    CW_TRY_ASSIGN(const auto verdict, checks::ledger::check_framing(router, ctx, checked, source, given, true));
    if (verdict != checks::notes::Framing::checked) {
        log::info(kLog, "framing audit: the new framing could not be checked {}; the framing stays as it was",
                  verdict == checks::notes::Framing::unchecked ? "(no usable answer)" : "reliably");
        return false;
    }
    for (auto [text, whole, floor, what] : {std::tuple{&checked.intro, &copy.intro, kIntroFloor, "intro"},
                                            std::tuple{&checked.conclusion, &copy.conclusion, kConclusionFloor, "conclusion"}}) {
        if (long_enough(*text, *whole, floor)) continue;
        log::info(kLog, "framing audit: the new {} holds unsupported sentences and is too short without them; the "
                        "framing stays as it was",
                  what);
        return false;
    }
    // The check recorded what it passed before the old FAQ can come back:
    // that one is only as checked as its own check left it.
    // An FAQ whose every new item the check took out leaves the checked one in place.
    if (checked.faq.empty()) checked.faq = article.faq;
    copy = std::move(checked);

    article = std::move(copy);
    return true;
}

}  // namespace clipwren::pipeline::checks::audit
