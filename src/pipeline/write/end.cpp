// The end both writers share.
#include "pipeline/write/end.hpp"

#include <algorithm>
#include <limits>

#include "jobs/runner.hpp"
#include "pipeline/article_rules.hpp"
#include "pipeline/checks/audit.hpp"
#include "pipeline/checks/gate.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/write/write.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::write {

namespace {

using writing::article::FaqItem;

// Used before and after an edit to find how many sentences it took out.
std::size_t sentences_of(std::string_view text, const checks::ground::Subject& subject) {
    return checks::ground::split_sentences(text, subject.language).size();
}

}  // namespace

// Texts are cleaned first and emptied blocks dropped afterwards, so that a block is judged by what
// is left of it.
void drop_presenter(Article& a, const std::vector<checks::ground::Name>& presenter, const checks::ground::Subject& subject) {
    if (presenter.empty()) return;
    const auto words = checks::ground::name_words(presenter);
    // Running text may lose whole sentences. Titles and headings go through a rule of their own
    // below.
    for (auto* text : {&a.summary, &a.intro, &a.conclusion, &a.seo.meta_description})
        *text = checks::ground::without_presenter(*text, words, subject);
    for (auto* heading : {&a.title, &a.seo.meta_title}) *heading = checks::ground::heading_without_presenter(*heading, words, subject);
    for (auto& s : a.sections) {
        // A fresh count for each section, as the notes are added section by section.
        checks::notes::Removed gone;
        s.heading = checks::ground::heading_without_presenter(s.heading, words, subject);
        for (auto& b : s.blocks) {
            if (auto* p = b.as<Block::Paragraph>()) {
                const auto before = sentences_of(p->text, subject);
                p->text = checks::ground::without_presenter(p->text, words, subject);
                // The minimum keeps the unsigned difference from wrapping round: 5 sentences
                // before and 3 after add 2, while 5 before and 6 after add 0.
                gone.presenter += before - std::min(before, sentences_of(p->text, subject));
            } else if (auto* l = b.as<Block::List>()) {
                const auto before = l->items.size();
                for (auto& item : l->items) item = checks::ground::without_presenter(item, words, subject);
                std::erase_if(l->items, [](const std::string& item) { return unicode::trim(item).empty(); });
                // For a list the count is of items that went away, not of sentences. An item that
                // only lost one of its sentences is not counted.
                gone.presenter += before - l->items.size();
            } else if (auto* h = b.as<Block::Heading>()) {
                h->text = checks::ground::heading_without_presenter(h->text, words, subject);
            }
        }
        // Quotes and the other kinds of block are kept, since the cleaning above does not touch
        // them.
        std::erase_if(s.blocks, [](const Block& b) {
            if (const auto* p = b.as<Block::Paragraph>()) return unicode::trim(p->text).empty();
            if (const auto* l = b.as<Block::List>()) return l->items.empty();
            if (const auto* h = b.as<Block::Heading>()) return unicode::trim(h->text).empty();
            return false;
        });
        if (gone.total() > 0) checks::notes::add_warnings(s, gone);
    }
    // The predicate changes the item before judging it. A question that merely credits the
    // presenter loses the credit and may stay. One that strip_presenter would still change goes,
    // and so does an item whose answer came out blank.
    std::erase_if(a.faq, [&](FaqItem& f) {
        f.question = checks::ground::strip_attributions(f.question, words, subject);
        f.answer = checks::ground::without_presenter(f.answer, words, subject);
        return unicode::trim(f.answer).empty() || checks::ground::strip_presenter(f.question, words, subject) != f.question;
    });
}

std::string video_words(std::string_view excerpts, std::span<const writing::frames::FrameRecord> frames) {
    std::string out(excerpts);
    // The widest possible range, so no frame is left out for its time.
    const auto shown = screen_info(frames, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    // The blank line is added only when excerpts stand before it, and without notes from the
    // screen the heading is left out too.
    if (!shown.notes.empty()) out += (out.empty() ? "" : "\n\n") + std::string("What the screen showed:\n") + shown.notes;
    return out;
}

// The order matters. Steps that change words come before final_check, the search issues are
// measured on what it leaves, and the gate judges the tidied article. On an error the article may
// already have been changed, so the caller must not take it for the old one.
Result<void, jobs::runner::StageError> end_article(ai::router::Router& router, jobs::runner::StageCtx& ctx, Article& a,
                                                   Ending e) {
    drop_presenter(a, e.presenter, e.subject);
    if (e.listicle && e.model_list_count) {
        // Extra sections are not items of the list. With 8 items kept and 2 extra sections the
        // number is 8, not 10.
        const auto k = static_cast<std::size_t>(std::count_if(
            a.sections.begin(), a.sections.end(), [](const auto& s) { return !article_rules::is_extra(s); }));
        a.title = checks::ground::fix_list_number(a.title, k, *e.model_list_count, e.subject.language);
        a.seo.meta_title = checks::ground::fix_list_number(a.seo.meta_title, k, *e.model_list_count, e.subject.language);
    }
    // Every word stored was passed by a check or stands under a note: the
    // last step that may change one.
    const checks::ledger::Final last{.evidence = std::move(e.evidence),
                                     .brief = ctx.job.options.extra_instructions.value_or(""),
                                     .language = e.subject.language,
                                     .fallback_title = std::move(e.fallback_title),
                                     .planned_headings = std::move(e.planned_headings)};
    // Copied before the check, which may replace the title, so that the change can be seen
    // afterwards.
    const std::string title = a.title;
    // Comes after the presenter rule and the list number, so that it sees the titles as they will
    // be stored. An error returns before the generation record is put on the article.
    CW_TRY(checks::ledger::final_check(router, ctx, a, last, e.framing));
    // The address follows a title that gave way, and is made from the title when its own words were flagged.
    if (a.title != title || a.seo.slug.empty()) a.seo.slug = slugify(a.title);
    // Measured after the slug and the titles have settled. The result has to be in the record
    // before the record is moved onto the article.
    if (checks::audit::seo_checks_apply(ctx.job.options.content_type))
        e.generation.seo_issues = checks::audit::seo_issues(a, e.focus_keyword);
    a.generation = std::move(e.generation);

    ground_tidy(a);
    // A value here is the reason for the refusal, and it becomes the text of the fatal error.
    if (auto refused = checks::gate::check(a, e.spoken_words)) {
        // A run after this one writes afresh rather than the refused article again.
        llm::spend_replies(ctx);
        checks::ledger::forget_kept();
        return err(jobs::runner::StageError::fatal(*refused));
    }
    // Reached only by an article the gate let through, so a refused one gets no notes on the whole
    // article.
    checks::notes::add_article_notes(a.sections, e.framing, e.kept_words, e.written_words);
    return ok_v;
}

}  // namespace clipwren::pipeline::write
