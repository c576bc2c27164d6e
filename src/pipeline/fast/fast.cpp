// The fast write stage: facts, one model call, then only checks and rules.
#include "pipeline/fast/fast.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "jobs/runner.hpp"
#include "pipeline/article_rules.hpp"
#include "pipeline/checks/audit.hpp"
#include "pipeline/write/faq.hpp"
#include "pipeline/checks/gate.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/checks/proofread.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "pipeline/write/end.hpp"
#include "pipeline/write/write.hpp"
#include "prompts/mod.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/text.hpp"
#include "writing/fields.hpp"
#include "writing/schema.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::fast {

namespace model = jobs::model;
using jobs::runner::StageCtx;
using jobs::runner::StageError;
using json::Reader;
using json::Value;
using planning::verdicts::Verdict;
using writing::article::Article;
using writing::article::FaqItem;

// --- the reply ---------------------------------------------------------------------

namespace {

constexpr std::string_view kLog = "pipeline::fast";

namespace fields = writing::fields;

// A value that is not an array, or an item that is no integer, fails the reading instead of being
// skipped. Integers that match no fact are let through here; cited_facts and build_sections pass
// over them later.
Result<void, json::Error> read_fact_ids(const Reader& r, const Value& v, FastSection& out) {
    if (!v.is_array()) return err(r.fail(v, json::invalid_type(v, "a sequence")));
    out.fact_ids.clear();
    for (const auto& item : v.items()) {
        CW_TRY_ASSIGN(auto id, json::read_i64(r, item));
        out.fact_ids.push_back(id);
    }
    return ok_v;
}

const json::Field<FastSection> kSectionFields[] = {
    {{"heading", true, true}, fields::text<FastSection, &FastSection::heading>},
    {{"factIds", false, false}, read_fact_ids},
    {{"blocks", true, true},
     [](const Reader& r, const Value& v, FastSection& x) { return writing::article::read_block_list(r, v, x.blocks); }},
};

// The list is read into a local first and moved over once it is complete, so a failure leaves
// out.sections as it was.
Result<void, json::Error> read_sections(const Reader& r, const Value& v, FastArticle& out) {
    auto list = json::read_list<FastSection>(r, v, [](const Reader& rr, const Value& item, FastSection& s) {
        return json::read_record(rr, item, "FastSection", kSectionFields, s);
    });
    if (!list.ok()) return err(std::move(list).error());
    out.sections = std::move(list).value();
    return ok_v;
}

const json::Field<FastArticle> kArticleFields[] = {
    {{"focusKeyword", false, false}, fields::text<FastArticle, &FastArticle::focus_keyword>},
    {{"title", true, true}, fields::text<FastArticle, &FastArticle::title>},
    {{"summary", true, true}, fields::text<FastArticle, &FastArticle::summary>},
    {{"intro", true, true}, fields::text<FastArticle, &FastArticle::intro>},
    {{"conclusion", true, true}, fields::text<FastArticle, &FastArticle::conclusion>},
    {{"metaTitle", false, false}, fields::text<FastArticle, &FastArticle::meta_title>},
    {{"metaDescription", false, false}, fields::text<FastArticle, &FastArticle::meta_description>},
    {{"slug", false, false}, fields::text<FastArticle, &FastArticle::slug>},
    {{"keywords", false, false}, fields::texts<FastArticle, &FastArticle::keywords>},
    {{"sections", true, true}, read_sections},
    {{"faq", false, false},
     [](const Reader& r, const Value& v, FastArticle& x) { return writing::article::read_faq_list(r, v, x.faq); }},
    {{"lists", false, false},
     [](const Reader& r, const Value& v, FastArticle& x) { return write::extras::read_extras_reply(r, v, x.lists); }},
};

}  // namespace

// Converts the library's value into the program's own type and fills the record through the field
// tables above. An error is returned in place of a half-filled article.
json::JsonResult<FastArticle> FastArticle::from_json_value(const nlohmann::json& j) {
    FastArticle out;
    CW_TRY(json::read_record(Reader::for_argument(), json::from_nlohmann(j), "FastArticle", kArticleFields, out));
    return out;
}

// --- sizes -------------------------------------------------------------------------

std::uint32_t article_word_target(std::uint32_t job_target, std::uint64_t fact_words) {
    // The target follows the material: 2.2 words for each word of the facts, at least 500, but not
    // above the job's target. Under a job target of 1500, 400 fact words give 880 and 100 give
    // 500. A job target of 300 stays 300 whatever the facts hold.
    const double scaled = std::floor(2.2 * static_cast<double>(fact_words));
    // The cap has to come before the cast, because converting a double beyond the range of
    // uint32_t is undefined behaviour.
    const double capped = std::min(scaled, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    return std::min(job_target, std::max<std::uint32_t>(500, static_cast<std::uint32_t>(capped)));
}

// Takes the smaller of two estimates: one section per 300 words after the first 300, and one per
// 40 seconds of video. 1500 words and 10 minutes give a = 4 and b = 15, so m = 4 and the range is
// 3 to 5. The bounds stay within 2 and 14; an m of 20 gives 13 to 14.
SectionRange section_range(std::uint32_t words, std::int64_t duration_ms) {
    // A video shorter than a minute, or one whose length is 0, counts as one minute.
    const double minutes = std::max(1.0, static_cast<double>(duration_ms) / 60000.0);
    // Estimates below 3, negative ones included, become 2. At 200 words a is round(-0.33), which
    // turns into 2, and the range is then 2 to 3.
    auto at_least_two = [](double v) { return v < 3 ? 2.0 : v; };
    // std::round takes halves away from zero.
    const double a = at_least_two(std::round((static_cast<double>(words) - 300.0) / 300.0));
    const double b = at_least_two(std::floor(minutes * 60.0 / 40.0));
    const double m = std::min(a, b);
    SectionRange r;
    r.min = static_cast<std::uint32_t>(std::max(std::min(m, 14.0) - 1.0, 2.0));
    r.max = static_cast<std::uint32_t>(std::min(m, 13.0) + 1.0);
    return r;
}

// Raises the lower bound of section_range to the gate's minimum for this much speech, so the
// prompt does not ask for fewer sections than the gate wants. The upper bound follows where needed
// to keep min <= max: a range of 3 to 5 with a gate minimum of 7 becomes 7 to 7.
SectionRange asked_range(std::uint32_t words, std::int64_t duration_ms, std::uint64_t spoken_words) {
    SectionRange r = section_range(words, duration_ms);
    r.min = std::max(r.min, checks::gate::min_sections(spoken_words));
    r.max = std::max(r.max, r.min);
    return r;
}

// Minutes are not carried into hours, so 3725000 ms reads 62:05. Fractions of a second are cut
// off, and a negative time reads 00:00.
std::string fact_time(std::int64_t timestamp_ms) {
    std::int64_t s = timestamp_ms / 1000;
    if (s < 1) s = 0;
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

nlohmann::json fact_rows(const std::vector<Verdict>& facts) {
    nlohmann::json rows = nlohmann::json::array();
    for (std::size_t i = 0; i < facts.size(); ++i) {
        // The model sees ids from 1; cited_facts takes the 1 off again. Both directions rely on
        // facts keeping its order between the prompt and the reading of the reply.
        rows.push_back({{"id", i + 1},
                        {"time", fact_time(facts[i].timestamp_ms)},
                        {"kind", facts[i].kind},
                        {"statement", facts[i].statement}});
    }
    return rows;
}

CitedFacts cited_facts(const std::vector<std::int64_t>& ids, std::size_t fact_count) {
    CitedFacts out;
    for (auto id : ids) {
        // The test for id >= 1 comes before the cast, since a negative id would turn into a huge
        // unsigned number. With 5 facts, the ids 0, 3 and 9 leave position 2 alone.
        if (id >= 1 && static_cast<std::uint64_t>(id) <= fact_count) out.insert(static_cast<std::size_t>(id - 1));
    }
    return out;
}

namespace {

// Gathers the text whose numbers fast_article_problems tests. Title, headings, FAQ and the extra
// lists are not part of it. A block that is neither paragraph nor list adds no words.
std::string reply_body_text(const FastArticle& a) {
    std::string blocks;
    bool first = true;
    for (const auto& s : a.sections) {
        for (const auto& b : s.blocks) {
            std::string piece;
            if (const auto* p = b.as<Block::Paragraph>()) piece = p->text;
            if (const auto* l = b.as<Block::List>()) {
                for (std::size_t i = 0; i < l->items.size(); ++i) piece += (i ? " " : "") + l->items[i];
            }
            if (!first) blocks += ' ';
            blocks += piece;
            first = false;
        }
    }
    return fmt::format("{} {} {} {}", a.summary, a.intro, a.conclusion, blocks);
}

}  // namespace

// Returns the complaints about a reply that could be parsed; an empty result means there are none.
// The complaints are worded as instructions to the writer, and run hands this function to the
// model call as the test of the reply.
std::vector<std::string> fast_article_problems(const FastArticle& a, const std::set<std::string>& fact_numbers,
                                               const writing::validate::SourceText& source) {
    std::vector<std::string> problems;
    const bool thin = a.sections.size() < 2 ||
                      std::any_of(a.sections.begin(), a.sections.end(), [](const auto& s) { return s.blocks.empty(); });
    if (thin) problems.emplace_back("write at least two sections, each with text");
    std::vector<std::string> unknown;
    for (auto& n : source.numbers(reply_body_text(a))) {
        // Either source is enough: a number missing from the facts still passes when the
        // transcript or the screen texts support it.
        if (fact_numbers.contains(n) || source.supports_number(n)) continue;
        // A number used in several places is named once, in the order of first appearance.
        if (std::find(unknown.begin(), unknown.end(), n) == unknown.end()) unknown.push_back(std::move(n));
    }
    if (!unknown.empty()) {
        problems.push_back(fmt::format("these numbers are not in the facts: {}. Use only numbers from the facts",
                                       fmt::join(unknown, ", ")));
    }
    return problems;
}

// --- the stage -----------------------------------------------------------------------

namespace {

using Names = std::vector<checks::ground::Name>;

// What every later step of one run reads.
struct Material {
    std::vector<writing::transcript::Segment> segments;
    std::optional<std::string> transcript_language;
    std::vector<writing::frames::FrameRecord> frames;
    // The texts read on the frames' screens.
    std::vector<std::string> screen_texts;
    std::string video_title;
    // Stays 0 when neither source.json nor the transcript's segments give a length.
    std::int64_t duration_ms = 0;
    // Empty after load; run fills it. facts_text, excerpts and fact_numbers are derived from it,
    // so a change to the facts means rebuilding those three as well.
    std::vector<Verdict> facts;
    // The facts' statements, which the article is written from.
    std::string facts_text;
    // The facts' verified excerpts with their times: what the article is
    // checked against, so that an invented statement cannot back itself.
    std::string excerpts;
    std::set<std::string> fact_numbers;
    // The article's language, the product's name and the focus keyword.
    checks::ground::Subject subject;
};

// One unknown number is enough to refuse the sentence; a sentence without numbers passes. The rule
// is the one fast_article_problems applies to the whole reply.
bool numbers_known(std::string_view sentence, const Material& m, const writing::validate::SourceText& source) {
    for (const auto& n : source.numbers(sentence)) {
        if (!m.fact_numbers.contains(n) && !source.supports_number(n)) return false;
    }
    return true;
}

// A framing text (summary, intro, conclusion, FAQ answer) with its unknown
// numbers, emphasis, leaks and overused phrases taken out.
std::string clean_reply_text(std::string_view text, const Material& m, const writing::validate::SourceText& source) {
    std::vector<std::string> kept;
    for (auto& s : checks::ground::split_sentences(text, m.subject.language)) {
        // The whole sentence goes, as taking out just the number would leave a broken statement.
        // The test runs before the cleaning below, on the words as the model wrote them.
        if (numbers_known(s, m, source)) kept.push_back(std::move(s));
    }
    const std::string shown = text::join(m.screen_texts, " | ");
    auto cleaned = checks::ground::strip_leaks(checks::ground::clean_text(checks::ground::join_sentences(kept), shown), m.subject);
    return checks::ground::strip_banned(cleaned, checks::ground::BANNED_PHRASES, m.subject);
}

// The whole reply section by section into article sections.
std::vector<ArticleSection> build_sections(const FastArticle& reply, const Material& m,
                                           const writing::validate::SourceText& source, const write::Screen& screen,
                                           std::uint32_t budget, std::vector<CitedFacts>& cited,
                                           checks::notes::Removed& removed) {
    // out and cited grow together, one entry for each section of the reply, because target_section
    // matches them by index. For that reason a section is pushed even when none of its blocks
    // survived.
    std::vector<ArticleSection> out;
    for (std::size_t n = 0; n < reply.sections.size(); ++n) {
        const auto& rs = reply.sections[n];
        CitedFacts set = cited_facts(rs.fact_ids, m.facts.size());
        // The span runs from the earliest to the latest cited fact: facts at 30000 and 12000 give
        // 12000 to 30000. Without a usable id it stays the whole video.
        std::int64_t start = 0, end = m.duration_ms;
        bool any = false;
        for (auto id : rs.fact_ids) {
            if (id < 1 || static_cast<std::uint64_t>(id) > m.facts.size()) continue;
            const auto t = m.facts[static_cast<std::size_t>(id - 1)].timestamp_ms;
            start = any ? std::min(start, t) : t;
            end = any ? std::max(end, t) : t;
            any = true;
        }
        // Heading and blocks are copied, because run still counts the words of the reply's own
        // blocks after this function returns.
        writing::article::SectionOutput output{rs.heading, rs.blocks, std::nullopt};
        auto checked = writing::validate::check_section(std::move(output).normalized(), {}, source);

        // Screen texts and speech are looked up with ten seconds of margin on both sides, so a
        // span of 12000 to 30000 searches 2000 to 40000. For a section near the beginning, from
        // can be negative.
        const std::int64_t from = start - 10000, to = end + 10000;
        const auto info = write::screen_info(m.frames, from, to);
        auto tidied = screen.tidy_section(std::move(checked.section.blocks), checked.section.heading, info.text,
                                          m.frames, m.segments, from, to);
        auto blocks = std::move(tidied.blocks);
        // Holds the counts of this section alone. They become its warnings first and are then
        // added to the total of the run.
        checks::notes::Removed gone;
        gone.copied = tidied.copied;
        gone.quotes = tidied.quotes;
        gone.presenter = tidied.presenter;
        // Grounding comes before finish_section, so the budget is applied to the sentences that
        // stay and not to text about to be removed.
        blocks = write::finish_section(ground_blocks(std::move(blocks), m.facts_text, &gone, m.subject.language), budget,
                                       m.subject.language);

        ArticleSection s;
        s.id = "s" + std::to_string(n + 1);
        s.heading = std::move(checked.section.heading);
        s.blocks = std::move(blocks);
        s.warnings = std::move(checked.notes);
        checks::notes::add_warnings(s, gone);
        removed += gone;
        s.start_ms = start;
        // A section that cites a single fact has equal ends; one millisecond keeps its span from
        // being empty, so 12000 to 12000 becomes 12000 to 12001.
        s.end_ms = end > start ? end : start + 1;
        out.push_back(std::move(s));
        cited.push_back(std::move(set));
    }
    return out;
}

// Unchecked when the check gave no usable answer. Sections nobody could
// check are no evidence for the framing.
Result<checks::notes::Framing, StageError> check_framing(ai::router::Router& router, StageCtx& ctx, Article& a, const Material& m) {
    // Only what a check passed is evidence: not the lists made from the facts' statements, nor the headings.
    // The screen's text is there for the captions and headings checked beside the framing.
    const std::string source = fmt::format(
        "The video's own words:\n{}\n\nThe article:\n{}", write::video_words(m.excerpts, m.frames),
        checks::ledger::checked_text(a.sections, m.subject.language)
            .value_or(planning::verdicts::article_text(checks::notes::checked_only(a.sections))));
    // The article is handed over by reference and may come back with another title; run compares
    // the titles and makes the slug anew when they differ.
    const checks::ledger::Final given{.brief = ctx.job.options.extra_instructions.value_or(""),
                                      .language = m.subject.language,
                                      .fallback_title = m.video_title};
    return checks::ledger::check_framing(router, ctx, a, source, given);
}


// Filters the reply's FAQ in its own order. An item goes when question or answer is empty after
// cleaning, when the answer speaks in the first person though the job does not ask for that, or
// when the presenter still shows in it. Podcasts and interviews get no items from here. Items
// added later by write::faq::ensure do not pass through this function, so run filters those
// itself.
std::vector<FaqItem> clean_faq(const FastArticle& reply, const Material& m, const writing::validate::SourceText& source,
                               const model::JobOptions& o, const Names& presenter) {
    std::vector<FaqItem> out;
    if (o.content_type == model::ContentType::podcast || o.content_type == model::ContentType::interview) return out;
    const auto words = checks::ground::name_words(presenter);
    for (const auto& item : reply.faq) {
        FaqItem f{checks::ground::clean_text(item.question), clean_reply_text(checks::ground::clean_faq_answer(item.answer, m.subject.language), m, source)};
        if (unicode::trim(f.question).empty() || unicode::trim(f.answer).empty()) continue;
        if (!o.first_person && checks::audit::uses_first_person(f.answer)) continue;
        if (!presenter.empty()) {
            // Attributions come out before the presenter test below, so an item that merely
            // credited the presenter can still be kept.
            f.question = checks::ground::strip_attributions(f.question, words, m.subject);
            f.answer = checks::ground::strip_attributions(f.answer, words, m.subject);
        }
        // strip_presenter serves as a test here: if it would still change the text, the presenter
        // is still in it, and the item is dropped instead of being rewritten.
        if (!presenter.empty() &&
            (checks::ground::strip_presenter(f.answer, words, m.subject) != f.answer ||
             checks::ground::strip_presenter(f.question, words, m.subject) != f.question)) {
            continue;
        }
        out.push_back(std::move(f));
        // Counted after the filters, so refused items do not use up one of the five places.
        if (out.size() == 5) break;
    }
    return out;
}

// Collects what the stage needs from the job's directory. transcript.json is required, and failing
// to read or parse it is fatal. source.json and the frames are optional: without them the title
// stays empty, the length comes from the segments and there are no screen texts.
Result<Material, StageError> load(StageCtx& ctx) {
    auto bytes = files::read_bytes(ctx.dir / "transcript.json");
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    auto t = writing::transcript::Transcript::read_json(bytes.value());
    if (!t.ok()) return err(StageError::fatal(t.error()));
    std::string title;
    std::int64_t duration_ms = 0;
    if (auto sb = files::read_bytes(ctx.dir / "source.json"); sb.ok()) {
        if (auto info = ingest::probe::SourceInfo::read_json(sb.value()); info.ok()) {
            title = info.value().title;
            if (info.value().duration_ms >= 1) duration_ms = info.value().duration_ms;
        }
    }
    // Has to come before the initialiser below, which moves the language out of the transcript.
    const std::string language = article_rules::article_language(ctx, t.value().language);
    Material m{.segments = std::move(t.value().segments),
               .transcript_language = std::move(t.value().language),
               .video_title = title,
               .duration_ms = duration_ms,
               .subject = {language, checks::ground::product_name(title), ctx.job.options.focus_keyword.value_or("")}};
    if (auto f = frames::read_frames(ctx.dir); f.ok()) m.frames = std::move(f).value();
    for (const auto& f : m.frames)
        if (f.visible_text) m.screen_texts.push_back(*f.visible_text);
    // Built from the segments and the screen texts, so it can be set only once both are in m.
    m.subject.video_text = checks::ground::video_text(m.segments, m.screen_texts);
    if (m.duration_ms < 1) {
        // The latest end of a segment stands in for the missing length. Taking the maximum means
        // the segments need not be in order.
        m.duration_ms = 0;
        for (const auto& s : m.segments) m.duration_ms = std::max(m.duration_ms, s.end_ms);
    }
    return m;
}

}  // namespace

// Carries the article from the stored transcript to article.json: facts, one writing call,
// sections cleaned and grounded by rules, missing facts put back, then the model checks of
// sections, lists and framing, the FAQ, proofreading and the ending. The order matters because
// later steps use earlier results as evidence; the framing, for one, is judged against sections
// that were checked before it. A failed step returns its error before this function saves the
// article.
Result<void, StageError> run(PipelineRunner& runner, StageCtx& ctx) {
    if (!runner.router()) return err(StageError::fatal("no model is set up for writing"));
    ai::router::Router& router = *runner.router();
    const auto& o = ctx.job.options;
    // What each believed check passes, for the last check at the store.
    checks::ledger::Scope ledger;

    CW_TRY_ASSIGN(Material m, load(ctx));
    ctx.report(0.05, "taking the facts out of the video");
    CW_TRY_ASSIGN(m.facts, planning::verdicts::extract_facts(router, ctx, m.segments, m.frames, planning::verdicts::kFactsWordLimit));
    // The facts come from a complete extraction (a partial one fails before
    // it is cached), so another attempt would find no more.
    if (m.facts.size() < 3) return err(StageError::fatal(std::string(kTooFewFacts)));
    // One statement per line. The word target, the set of known numbers and the coverage test are
    // based on this text, so it has to be complete before they are used.
    for (std::size_t i = 0; i < m.facts.size(); ++i) m.facts_text += (i ? "\n" : "") + m.facts[i].statement;
    m.excerpts = planning::verdicts::excerpts_text(m.facts);

    ctx.report(0.35, "writing the article");
    const std::uint32_t job_target = article_rules::job_word_target(o);
    const std::uint32_t words = article_word_target(job_target, unicode::count_words(m.facts_text));
    // Counts the words that were spoken, not those of the facts. It sets the least number of
    // sections here and goes into the ending later.
    std::uint64_t spoken = 0;
    for (const auto& s : m.segments) spoken += unicode::count_words(s.text);
    const SectionRange range = asked_range(words, m.duration_ms, spoken);
    nlohmann::json context = {{"content_type", std::string(llm::content_type_prompt_name(o.content_type))},
                              {"facts", fact_rows(m.facts)},
                              {"video_title", m.video_title},
                              {"given_keyword", o.focus_keyword.value_or("")},
                              {"min_sections", range.min},
                              {"max_sections", range.max},
                              {"words", words}};
    auto prompt = prompts::render("fast_article", context);
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));
    // The first number is the average length of a section at the upper end of the range: 1500
    // words in at most 5 sections give 300. The inner max keeps the divisor from being 0.
    CW_TRY_ASSIGN(auto system, llm::system_prompt(ctx, words / std::max<std::uint32_t>(range.max, 1), job_target));

    // Built with the transcript's language, which may differ from the article's. English is used
    // when the transcript names no language or one without a known code.
    const auto source = writing::validate::SourceText::make(m.segments, llm::language_code(m.transcript_language.value_or("en")).value_or("en")).with_screen(m.screen_texts);
    // Must be filled before the call below, whose test of the reply reads it.
    for (auto& n : source.numbers(m.facts_text)) m.fact_numbers.insert(std::move(n));

    const nlohmann::json schema = writing::schema::fast_article_schema();
    // The size passed here grows with the word target up to a ceiling: 1500 words give 7500, and
    // from 3667 words on it is 14000.
    const llm::Call call{std::move(system), std::move(prompt).value(), schema, "fast_article",
                         std::min<std::uint32_t>(3 * words + 3000, 14000), 0.3f, ai::router::Role::Write};
    auto written = llm::json_call<FastArticle>(
        llm::target_of(router, ctx), call, llm::record_reader<FastArticle>(),
        [&](const FastArticle& a) { return fast_article_problems(a, m.fact_numbers, source); });
    if (!written.ok()) {
        auto& e = written.error();
        // stage_failure decides first; an error it does not turn into a failure of its own is
        // reported as transient.
        CW_TRY(llm::stage_failure(e));
        return err(StageError::transient("the article could not be written from the facts: " + e.message));
    }
    FastArticle reply = std::move(written.value().value);
    // A keyword given with the job wins over the model's. It is settled here because the screen
    // rules and the cleaning steps below work with m.subject.
    if (m.subject.focus_keyword.empty()) m.subject.focus_keyword = std::string(unicode::trim(reply.focus_keyword));

    ctx.report(0.7, "checking the article against the facts");
    const bool review_voice = o.content_type == model::ContentType::review && !o.first_person;
    const std::string spoken_language =
        llm::language_code(m.transcript_language.value_or(m.subject.language)).value_or(m.subject.language);
    // Names are looked up only for a review that is not written in the first person. Otherwise the
    // list is empty, and the blocks below that ask for a presenter are skipped.
    Names presenter = review_voice ? checks::ground::presenter_names(m.segments, checks::ground::product_name(m.video_title),
                                                                     spoken_language)
                                   : Names{};
    const write::Screen screen = write::Screen(m.frames, m.segments, m.subject).without_presenter(presenter);
    // Twice the average section length, but at least 160: 1500 words over 5 sections give 2 * 300
    // = 600, while 300 words over 14 give 2 * 21 = 42 and so 160.
    const std::uint32_t budget = std::max<std::uint32_t>(
        160, 2 * (std::max<std::uint32_t>(words, 300) / std::max<std::uint32_t>(range.max, 1)));
    std::vector<CitedFacts> cited;
    checks::notes::Removed removed_counts;
    auto sections = build_sections(reply, m, source, screen, budget, cited, removed_counts);
    // Taken from the untouched reply as the counterpart of kept_words, so the ending can compare
    // what was written with what remained.
    std::uint64_t written_words = 0;
    for (const auto& rs : reply.sections) written_words += write::text_words(rs.blocks);

    writing::article::Generation generation;
    generation.outline_source = "fast";
    generation.verdicts_found = m.facts.size();
    // Needs sections and cited to match by index, so it runs before the extras are placed among
    // the sections. Coming before check_all, it also sends the facts put back through the model's
    // check.
    generation.verdicts_appended = ensure_required(sections, m.facts, cited, m.subject.language);
    // A fact put back keeps to the presenter rule like the text around it.
    if (!presenter.empty()) {
        const auto words_of_names = checks::ground::name_words(presenter);
        for (auto& s : sections) {
            for (auto& b : s.blocks)
                if (auto* p = b.as<Block::Paragraph>()) p->text = checks::ground::without_presenter(p->text, words_of_names, m.subject);
            // Removing the presenter can leave a paragraph with nothing in it. Other kinds of
            // block are not touched here.
            std::erase_if(s.blocks, [](const Block& b) {
                const auto* p = b.as<Block::Paragraph>();
                return p && unicode::trim(p->text).empty();
            });
        }
    }
    const bool talk = o.content_type == model::ContentType::podcast || o.content_type == model::ContentType::interview;
    if (!talk) place_frames(sections, m.frames, m.subject.language);
    write::finish_sections(sections, o.content_type == model::ContentType::listicle, m.subject.language);
    CW_TRY_ASSIGN(const std::uint64_t removed, check_all(router, ctx, sections, m.excerpts, m.subject.language, &removed_counts));
    // Counted after the check and before the extras join, so the added lists do not hide how much
    // of the model's own sections was lost.
    std::uint64_t kept_words = 0;
    for (const auto& s : sections) kept_words += write::text_words(s.blocks);

    // The lists are the model's words too: checked against the facts before
    // they are stored or taken as evidence. The model-free sections come
    // from the facts themselves.
    write::extras::clean_lists(reply.lists, o.first_person, presenter, m.subject);
    // Takes the sections as input, so it follows check_all and works with what the check left of
    // them.
    auto placed = write::extras::deterministic(o.content_type, sections, m.facts, m.subject.language);
    write::extras::drop_presenter_items(placed, presenter, m.subject);
    // reply.lists is given away here and must not be read again; other members of reply are still
    // used further down.
    auto listed =
        write::extras::assemble(o.content_type, o.first_person, std::move(reply.lists), m.facts, sections, {}, presenter, m.subject);
    CW_TRY(write::extras::check_lists(router, ctx, listed, "The video's own words:\n" + m.excerpts, true, kCheckBatch,
                                      m.subject.language, &removed_counts));
    // The entries built without the model come first in both groups, followed by the model's
    // lists.
    for (auto& s : listed.before) placed.before.push_back(std::move(s));
    for (auto& s : listed.after) placed.after.push_back(std::move(s));
    sections = article_rules::place_extras(std::move(placed.before), std::move(sections), std::move(placed.after));
    const bool listicle = o.content_type == model::ContentType::listicle;
    // Numbering has to follow place_extras, since it works on the final order of the sections.
    if (listicle) article_rules::number_items(sections);

    Article a;
    a.language = m.subject.language;
    a.summary = clean_reply_text(reply.summary, m, source);
    a.intro = clean_reply_text(reply.intro, m, source);
    a.conclusion = clean_reply_text(reply.conclusion, m, source);
    if (!presenter.empty()) {
        const auto words_of_names = checks::ground::name_words(presenter);
        for (auto* text : {&a.summary, &a.intro, &a.conclusion})
            *text = checks::ground::without_presenter(*text, words_of_names, m.subject);
    }
    // The summary takes precedence over the introduction, and both over the conclusion. The two
    // lines cannot be swapped, because the conclusion is compared with the introduction as it
    // stands after its own overlaps are gone.
    a.intro = checks::ground::drop_overlapping(a.intro, {a.summary}, m.subject.language);
    a.conclusion = checks::ground::drop_overlapping(a.conclusion, {a.summary, a.intro}, m.subject.language);
    a.faq = clean_faq(reply, m, source, o, presenter);
    // From here on the sections live in the article, where the framing check reads them; the local
    // vector has been moved from.
    a.sections = std::move(sections);
    // The title and meta texts are in place before the framing check, which takes them too.
    const auto title = unicode::trim(reply.title);
    a.title = title.empty() ? m.video_title : std::string(title);
    a.prompt_version = std::string(writing::article::kPromptVersion);
    a.seo.meta_title = std::string(unicode::trim(reply.meta_title));
    a.seo.meta_description = std::string(unicode::trim(reply.meta_description));
    if (!presenter.empty())
        a.seo.meta_description = checks::ground::strip_presenter(a.seo.meta_description, checks::ground::name_words(presenter), m.subject);
    const auto slug = unicode::trim(reply.slug);
    a.seo.slug = write::slugify(slug.empty() ? std::string_view(a.title) : slug);
    for (const auto& k : reply.keywords) {
        if (auto t = unicode::trim(k); !t.empty()) a.seo.keywords.emplace_back(t);
    }
    // Kept to notice afterwards whether the framing check replaced the title.
    const std::string written_title = a.title;
    CW_TRY_ASSIGN(const checks::notes::Framing framing, check_framing(router, ctx, a, m));
    // The address follows a title that gave way, and is made from the title when its own words were flagged.
    if (a.title != written_title || a.seo.slug.empty()) a.seo.slug = write::slugify(a.title);

    write::finish_article(a, m.frames, checks::ground::product_name(m.video_title), o.hide_faces != model::HideFaces::off);
    write::ground_tidy(a);
    CW_TRY(write::faq::ensure(router, ctx, a, framing, m.subject));
    // The top-up's new items keep to the same rule as the reply's own.
    if (!presenter.empty()) {
        const auto words_of_names = checks::ground::name_words(presenter);
        std::erase_if(a.faq, [&](const FaqItem& f) {
            return checks::ground::strip_presenter(f.answer, words_of_names, m.subject) != f.answer ||
                   checks::ground::strip_presenter(f.question, words_of_names, m.subject) != f.question;
        });
    }
    // Runs after the FAQ top-up and its filter, so the added items are already in the article when
    // it is proofread.
    CW_TRY_ASSIGN(const std::uint64_t corrections, checks::proofread::run(router, ctx, a));

    // Same precedence as for m.subject: the job's keyword first, then the model's.
    std::string keyword = o.focus_keyword.value_or("");
    if (keyword.empty()) keyword = std::string(unicode::trim(reply.focus_keyword));
    generation.language_corrections = corrections;
    write::Ending ending{.presenter = presenter, .subject = m.subject};
    ending.listicle = listicle;
    // The number of sections the model wrote, without the extras placed around them.
    ending.model_list_count = reply.sections.size();
    ending.focus_keyword = std::move(keyword);
    ending.generation = std::move(generation);
    ending.spoken_words = spoken;
    ending.framing = framing;
    ending.written_words = written_words;
    ending.kept_words = kept_words;
    ending.evidence = write::video_words(m.excerpts, m.frames);
    ending.fallback_title = m.video_title;
    // Comes before the file is written, so a failure here keeps this run from saving the article.
    CW_TRY(write::end_article(router, ctx, a, std::move(ending)));

    log::info(kLog, "fast mode: {} facts, {} sentence(s) removed by the check, {} correction(s)", m.facts.size(), removed,
                 corrections);
    log::info(kLog, "{}", checks::notes::log_line(removed_counts, checks::notes::unchecked_sections(a.sections), 0));
    // At this point a framing without a usable check is a warning in the log and does not keep the
    // article from being saved.
    if (framing == checks::notes::Framing::unchecked)
        log::warn(kLog, "the summary, introduction, conclusion and FAQ could not be checked");
    if (framing == checks::notes::Framing::unreliable)
        log::warn(kLog, "the summary, introduction, conclusion and FAQ could not be checked reliably");
    if (auto saved = files::write_bytes(ctx.dir / "article.json", a.write_pretty_json()); !saved.ok()) {
        return err(StageError::fatal(saved.error()));
    }
    ctx.report(1.0, fmt::format("{} words", a.word_count()));
    return ok_v;
}

}  // namespace clipwren::pipeline::fast
