#pragma once
// The write stage of the thorough depth, and what both writers share: the
// job's on-screen reference (how names are spelled on screen, the names that
// must stay out of the article, the last tidy of every written section) and
// the deterministic finishing of the sections and of the whole article. All
// but the stage itself are pure computations on text: no model call, no
// file, no failure.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pipeline/frames/frames.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/stage_fwd.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::pipeline::write {

// --- the thorough write stage ------------------------------------------------------

// Writes the outline's sections one by one, reviews, audits and edits them,
// adds the extra sections and the framing, finishes the article and writes
// article.json. Each finished section is kept in article_parts, so a run
// that is repeated calls the model only for what is not stored yet.
Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

// (target words - 300) shared among the sections (one when there are none),
// kept within 60..500.
std::uint32_t words_per_section(std::uint32_t target_words, std::size_t sections);
// The transcript words a local writing model with this context size (in
// tokens) can take with one section: (context - 3800) x 0.75 within
// 600..4500; a context below 3800 tokens gives 600.
std::uint64_t context_budget_for(std::uint32_t context_tokens);

using writing::frames::FrameRecord;
using writing::transcript::Segment;
using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;

// --- the on-screen reference ----------------------------------------------------

// The on-screen material of a time span as prompt text.
struct ScreenInfo {
    // The distinct non-blank on-screen texts joined by " | ", at most 500 characters.
    std::string text;
    // One "- {caption}[ [text on screen: {text}]]" line per screenshot in the span.
    std::string notes;
};

// Screenshots with from <= timestamp_ms <= to, in the given order.
ScreenInfo screen_info(std::span<const FrameRecord> frames, std::int64_t from, std::int64_t to);

struct Tidied {
    std::vector<Block> blocks;
    // Word trigrams of the on-screen text of the span.
    checks::ground::Trigrams screen_trigrams;
    // Sentences taken out as too close to the speaker's words, and quotes taken out.
    std::size_t copied = 0;
    std::size_t quotes = 0;
    // Sentences and items taken out because they named the presenter.
    std::size_t presenter = 0;
};

// Built once per write stage from all screenshots and all transcript
// segments; read only afterwards.
class Screen {
public:
    // `subject`: the article's language and product, which every rule it runs is given.
    Screen(std::span<const FrameRecord> frames, std::span<const Segment> segments, checks::ground::Subject subject);

    // The same reference with the presenter's names replaced.
    Screen without_presenter(std::vector<checks::ground::Name> names) &&;
    const checks::ground::Subject& subject() const { return subject_; }

    // The text with the phrases read on screen within 15 s of [from, to]
    // written the screen's way.
    std::string correct_phrases(std::string_view text, std::int64_t from, std::int64_t to) const;

    // The last tidy of a written section over its window [from, to]: echoes
    // of the prompt or the screen, text copied from the screen or the speech,
    // quotes outside the window or read off the screen, the presenter and
    // private names go; words take their on-screen spelling.
    Tidied tidy_section(std::vector<Block> blocks, std::string_view heading, std::string_view screen_text,
                        std::span<const FrameRecord> frames, std::span<const Segment> segments, std::int64_t from,
                        std::int64_t to) const;

    const std::vector<checks::ground::Name>& private_names() const { return private_names_; }
    // Capitalised on-screen words of seven letters or more, sorted, once each.
    const std::vector<std::string>& terms() const { return terms_; }
    const std::vector<std::pair<std::int64_t, std::string>>& phrases() const { return phrases_; }
    const std::vector<checks::ground::Name>& presenter_names() const { return presenter_names_; }
    const std::unordered_set<std::string>& screen_words() const { return screen_words_; }
    const std::unordered_set<std::string>& spoken_words() const { return spoken_words_; }

private:
    std::vector<checks::ground::Name> private_names_;
    std::vector<std::string> terms_;
    std::vector<std::pair<std::int64_t, std::string>> phrases_;
    std::vector<checks::ground::Name> presenter_names_;
    std::vector<std::string> presenter_words_;
    checks::ground::Subject subject_;
    std::unordered_set<std::string> screen_words_;
    std::unordered_set<std::string> spoken_words_;
};

// --- finishing -------------------------------------------------------------------

// Words of the paragraph texts and list items; headings, figures and quotes count nothing.
std::uint64_t text_words(const std::vector<Block>& blocks);

// Text blocks past budget x 1.2 words dropped (the first is always kept;
// a later, shorter one may still fit).
std::vector<Block> enforce_budget(std::vector<Block> blocks, std::uint32_t budget);

// One written section: its budget, no talk of a quote it lacks, floating
// starts mended, stub sub-headings dropped, no sub-heading first.
// Sentences are cut as `language` cuts them.
std::vector<Block> finish_section(std::vector<Block> blocks, std::uint32_t budget, std::string_view language);

// All body sections: short ones merged into the one before (their notes
// combined), sentences repeated across sections dropped, then each section's
// blocks tidied. The items of a list article are never merged: each keeps its
// heading and its place in the list. Sentences are cut as `language` cuts them.
void finish_sections(std::vector<ArticleSection>& sections, bool listicle, std::string_view language);

// The whole article: headings polished, figures limited and their texts
// cleaned and de-duplicated, paragraphs that only repeat a screenshot's
// description dropped, name spellings unified. `hide_faces` is true when
// the job hides faces.
void finish_article(Article& article, std::span<const FrameRecord> frames, std::string_view product_name,
                    bool hide_faces);

// Up to eight lower-case words joined by "-", transliterated to ASCII where
// the script has a Latin form (a letter never splits its word); a text with
// nothing to spell at all gives "article", never an empty slug.
std::string slugify(std::string_view text);

// The quality gate's tidy, logged when it took something out.
void ground_tidy(Article& article);

}  // namespace clipwren::pipeline::write
