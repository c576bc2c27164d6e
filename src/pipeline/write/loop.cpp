// The writing pass of the thorough write stage: each outline section in
// turn, from its stored file when an earlier run finished it, else written
// now, stored, announced and counted.
#include <fmt/format.h>

#include "jobs/events.hpp"
#include "pipeline/write/passes.hpp"
#include "pipeline/write/stage.hpp"

namespace clipwren::pipeline::write {

Result<void, StageError> write_sections(Run& run) {
    StageCtx& ctx = run.ctx;
    const auto& outline = run.outline;
    const std::size_t n = outline.sections.size();
    const double divisor = static_cast<double>(n) + 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Between two sections, never inside one.
        if (ctx.stop_requested()) return err(StageError::interrupted());
        const auto& planned = outline.sections[i];
        const double fraction = static_cast<double>(i + 1) / divisor;

        if (auto stored = read_part(run, planned.id, "")) {
            auto input = basic_input(planned, run.frames, run.segments, run.context_budget, run.words_per_section);
            // The later passes read the lines as the first run corrected them.
            if (auto lines = read_lines(run, planned.id)) input.transcript = std::move(*lines);
            run.inputs.push_back(std::move(input));
            const std::uint64_t words = text_words(stored->blocks);
            run.written_words += words;
            run.kept_words += words;
            run.sections.push_back(std::move(*stored));
            ctx.report(fraction);
            continue;
        }

        const WriteRequest request{run.router,       ctx,          outline,        i,
                                   run.frames,       run.segments, run.source,     run.screen,
                                   run.points,       run.spans,    run.sections,   run.words_per_section,
                                   run.target_words, run.context_budget, run.translating, run.video_title};
        CW_TRY_ASSIGN(WrittenSection written, write_one_section(request));
        // The lines first: a section file on disk always has its lines beside it.
        CW_TRY(write_lines(run, planned.id, written.input.transcript));
        run.inputs.push_back(std::move(written.input));
        run.written_words += written.written_words;
        run.kept_words += written.kept_words;
        CW_TRY(write_part(run, planned.id, written.section, ""));
        if (ctx.events) {
            ctx.events->article_section_written(jobs::events::ArticleSectionWritten{
                ctx.job.id, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n), written.section.heading});
        }
        ctx.report(fraction, fmt::format("section {}/{}", i + 1, n));
        run.sections.push_back(std::move(written.section));
    }
    return ok_v;
}

}  // namespace clipwren::pipeline::write
