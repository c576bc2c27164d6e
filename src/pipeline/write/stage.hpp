#pragma once
// What the steps of the thorough write stage hand each other: the material
// read at set-up, the sizes, the points and the sections as each pass leaves
// them; and the part files that make the stage resumable section by section.
// Only the stage's own files include this.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/runner.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "pipeline/write/write.hpp"
#include "pipeline/write/section.hpp"
#include "writing/model.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::write {

using jobs::runner::StageCtx;
using jobs::runner::StageError;

// One run of the stage, from set-up to article.json.
struct Run {
    ai::router::Router& router;
    StageCtx& ctx;

    writing::model::Outline outline;
    std::vector<FrameRecord> frames;
    std::vector<Segment> segments;
    std::optional<std::string> transcript_language;
    std::string video_title;

    writing::validate::SourceText source;
    std::vector<checks::ground::Name> presenter;
    Screen screen;

    std::uint32_t target_words = 0;
    std::uint32_t words_per_section = 0;
    bool translating = false;
    // Rendered before the first section and kept for the framing call.
    std::string framing_system;
    std::uint64_t context_budget = 0;

    std::vector<planning::verdicts::Verdict> points;
    std::vector<planning::verdicts::Range> spans;
    std::filesystem::path parts;

    // One per outline section, in outline order, once the writing pass is done.
    std::vector<ArticleSection> sections;
    std::vector<SectionInput> inputs;
    // Words of text the model wrote for the sections, and what the checks left
    // of them (a section taken from its stored file counts as it stands).
    std::uint64_t written_words = 0;
    std::uint64_t kept_words = 0;
};

// The stored section of a pass ("" for the writing pass, else "reviewed",
// "audited" or "cohered"); none when there is no file or it does not read
// as a section. The section read carries the outline's id, whatever the file holds.
std::optional<ArticleSection> read_part(const Run& run, const std::string& section_id, std::string_view pass);
// A stored section adopted from an earlier run whose sentences the kept
// ledger lacks (a run stopped before its passes were kept) is checked again,
// those sentences only, against what its own check was given: the window's
// transcript lines and screen text, never a thinner source.
Result<void, StageError> check_adopted(Run& run, ArticleSection& section, const SectionInput& input);
// The transcript lines the writing pass used for the section, as corrected
// towards the screen; none when nothing was kept.
std::optional<std::string> read_lines(const Run& run, const std::string& section_id);
// Keeps those lines for a resume that adopts the section.
Result<void, StageError> write_lines(const Run& run, const std::string& section_id, std::string_view lines);
// Replaces the pass's file of the outline section `section_id`, the id the
// stored section then carries; the system's error text fails the stage.
Result<void, StageError> write_part(const Run& run, const std::string& section_id, ArticleSection section,
                                    std::string_view pass);

// The writing pass: one section after another, stored ones adopted.
Result<void, StageError> write_sections(Run& run);
// The review, audit and edit passes with the placement of the points; the
// generation record they start.
Result<writing::article::Generation, StageError> review_sections(Run& run);
// The extra sections, the framing, the finishing chain and article.json.
Result<void, StageError> finish(Run& run, writing::article::Generation generation);

}  // namespace clipwren::pipeline::write
