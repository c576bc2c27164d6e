#pragma once
// The section layer of the thorough writer: what one section is written
// from, the section as prompt text, the checks of a written section, the
// transcript corrected towards the screen, the quote check and the
// key-point fallback. Only correct_with_screen and keep_real_quotes call a
// model; everything else is a plain function that cannot fail.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "pipeline/write/write.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::jobs::model {
struct JobOptions;
}
namespace clipwren::writing::model {
struct OutlineSection;
}
namespace clipwren::writing::validate {
struct SourceText;
}

namespace clipwren::pipeline::write {

using writing::article::SectionOutput;

// A section's window reaches this far before its start and after its end.
inline constexpr std::int64_t kWindowMs = 10000;

// start_ms - 10000 and end_ms + 10000, saturated at the 64-bit ends (the
// times come from a file a model's outline wrote).
std::pair<std::int64_t, std::int64_t> section_window(const writing::model::OutlineSection& section);

// --- what a section is written from -------------------------------------------------

// What one section was written from; the later passes read it again.
struct SectionInput {
    std::string transcript;              // transcript lines of the window
    std::string screen_text;             // screen_info(...).text of the window
    std::string frame_notes;             // screen_info(...).notes of the window
    std::vector<std::string> frame_ids;  // the section's frame ids, in order
    std::uint32_t budget = 0;            // words
    bool operator==(const SectionInput&) const = default;
};

// Everything finishing, reviewing and editing one section reads. Built once
// per section by the write stage; read only.
struct SectionContext {
    ai::router::Router& router;
    jobs::runner::StageCtx& ctx;  // the job is ctx.job
    const writing::model::OutlineSection& section;
    // Ids of the section's screenshots: a figure of any other goes.
    std::unordered_set<std::string> frame_ids;
    const writing::validate::SourceText& source;
    const Screen& screen;
    std::span<const FrameRecord> frames;  // all of the job's
    std::span<const Segment> segments;    // all of the job's
    std::string screen_text;              // of the window
    std::string frame_notes;              // of the window
    // The window's transcript lines after correct_with_screen and
    // Screen::correct_phrases.
    std::string transcript;
    std::vector<FrameRecord> section_frames;  // chosen for the section, in outline order
    std::string earlier;                      // earlier_text of the sections before this one
    std::uint32_t budget = 0;                 // words
    bool translating = false;
};

// Words of the segments that start in [start_ms, end_ms) of the section.
std::uint64_t span_words(const writing::model::OutlineSection& section, std::span<const Segment> segments);
// min(words per section, max(90, 2 x span words)).
std::uint32_t section_budget(std::uint64_t span_words, std::uint32_t words_per_section);
// The first record of each of the section's frame ids, in order; ids without
// a record are skipped.
std::vector<FrameRecord> section_frames(const writing::model::OutlineSection& section,
                                        std::span<const FrameRecord> frames);

// The input of a section whose part file is reused: its lines uncorrected,
// its frame ids those of section_frames.
SectionInput basic_input(const writing::model::OutlineSection& section, std::span<const FrameRecord> frames,
                         std::span<const Segment> segments, std::uint64_t word_limit, std::uint32_t words_per_section);

// "m:ss" of a time: 65000 is "1:05", 600000 is "10:00".
std::string minutes_seconds(std::int64_t ms);
// The frame's caption, else "Video frame at m:ss".
std::string default_caption(const FrameRecord& frame);

// Part files of a section: "{id}.json" and "{id}.{pass}.json" for the
// passes "reviewed", "audited" and "cohered", and "lines" for the corrected
// transcript lines of a written section. None unless the id is of the
// outline reader's form ([A-Za-z0-9_-], 1 to 64 characters) and the pass is
// one of those, so no text can name a file outside the parts folder.
std::optional<std::string> part_file_name(std::string_view section_id, std::string_view pass = {});

// --- sections as text -------------------------------------------------------------------

// Paragraph texts and list items (joined by " ") of the sections, joined by
// " ", at most its last 3000 characters.
std::string earlier_text(std::span<const ArticleSection> sections);
// The numbers written in the paragraphs, headings, quotes and list items,
// read in the article's `language`.
std::set<std::string> gist_numbers(std::span<const ArticleSection> sections, std::string_view language);
// Paragraphs, "- item" lines and "### heading" lines, joined by "\n".
std::string section_text(const std::vector<Block>& blocks);
// "Heading: ...\n" and one labelled line per block, for the review and edit prompts.
std::string section_as_text(const ArticleSection& section);

// --- checks of a written section ------------------------------------------------------------

// What the model must repair in a section answer: the section check's
// problems (quotes taken out first when translating), then the brand's
// never-use words. Empty when it is accepted. The answer is not changed.
std::vector<std::string> writing_problems(const jobs::model::JobOptions& options, const SectionOutput& reply,
                                          const writing::validate::SourceText& source,
                                          const std::unordered_set<std::string>& known_frames, bool translating);

// The answer without its quote blocks when `translating` (its separate
// quote field stays); unchanged otherwise.
SectionOutput without_quotes_if(bool translating, SectionOutput reply);

// A figure with the default caption appended for every frame no figure shows.
void ensure_all_frames_placed(std::vector<Block>& blocks, std::span<const FrameRecord> frames);

// The section made from the outline's key points and the section's
// screenshots when the model could not write it; `reason` goes into its note.
ArticleSection fallback_section_tidy(const SectionContext& context, std::string_view reason);

// The note that marks a key-point section; finding it tells the stage which
// sections were written by the fallback.
inline constexpr std::string_view kFallbackMark = checks::notes::kFallbackMark;

// --- the transcript corrected towards the screen -----------------------------------------------

// The correction model's reply: {"text": the corrected lines}, or an array
// holding that one text.
struct TranscriptFix {
    std::string text;
    static json::JsonResult<TranscriptFix> from_json_value(const nlohmann::json& v);
};

// The sent lines with only those replacements of the corrected lines taken
// that look like a misheard on-screen word shown within 15 s of the line;
// every other word, line and space as it was.
std::string apply_line_corrections(std::string_view sent, std::string_view corrected,
                                   std::span<const FrameRecord> frames);

// The lines with their misheard on-screen words put right by one model call
// over the screen text of [from, to]; unchanged when the window shows too
// little text or the model gives no usable answer. A provider failure or a
// prompt that cannot be rendered is the error.
Result<std::string, jobs::runner::StageError> correct_with_screen(ai::router::Router& router,
                                                                  jobs::runner::StageCtx& ctx, std::string_view lines,
                                                                  std::span<const FrameRecord> frames,
                                                                  std::int64_t from, std::int64_t to);

// --- the quote check ------------------------------------------------------------------------------

// The quote model's reply: {"complete": bool}, or an array holding that one bool.
struct QuoteReply {
    bool complete = false;
    static json::JsonResult<QuoteReply> from_json_value(const nlohmann::json& v);
};

// The blocks without the quotes that half repeat the screen (`screen` is
// the section's on-screen trigrams) or that the model finds no usable,
// complete thought about `heading`; a quote the model gives no usable answer
// on stays. A provider failure or a prompt that cannot be rendered is the error.
Result<std::vector<Block>, jobs::runner::StageError> keep_real_quotes(std::vector<Block> blocks,
                                                                      ai::router::Router& router,
                                                                      jobs::runner::StageCtx& ctx,
                                                                      const checks::ground::Trigrams& screen,
                                                                      std::string_view heading);

}  // namespace clipwren::pipeline::write
