// The writing pass of the thorough write stage: each outline section in
// turn, from its stored file when an earlier run finished it, else written
// now, stored, announced and counted.
#include <fmt/format.h>

#include "jobs/events.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/write/passes.hpp"
#include "pipeline/write/stage.hpp"

namespace clipwren::pipeline::write {

// Brings a section read back from disk in line with the ledger. Only the entries the ledger has
// not passed are checked again, with this section's transcript and screen text as the source, and
// those found unsupported are pruned. An error from the check goes to the caller, while an answer
// that cannot be used leaves the blocks alone and adds a warning.
Result<void, StageError> check_adopted(Run& run, ArticleSection& section, const SectionInput& input) {
    const auto* ledger = checks::ledger::current();
    // With no current ledger, or a section not marked as checked, the stored section is kept just
    // as it was read.
    if (!ledger || !checks::notes::is_checked(section)) return ok_v;
    const std::string_view language = run.screen.subject().language;
    const auto entries = checks::ground::numbered(section.blocks, language);
    const auto passed = ledger->passed_runs(entries);
    std::vector<std::string> unpassed;
    std::vector<std::size_t> at;  // each unpassed entry's number in the section, from 1
    for (std::size_t n = 0; n < entries.size(); ++n)
        if (!passed[n]) {
            unpassed.push_back(entries[n]);
            at.push_back(n + 1);
        }
    if (unpassed.empty()) return ok_v;
    const std::string source = fmt::format("Transcript of this part of the video:\n{}\n\nWhat the screen showed:\n{}",
                                           input.transcript, input.screen_text);
    CW_TRY_ASSIGN(const auto found, checks::ground::unsupported(run.router, run.ctx, source,
                                                                run.ctx.job.options.extra_instructions.value_or(""), "",
                                                                unpassed, false));
    if (!found.checked) {
        section.warnings.emplace_back(checks::ground::kUncheckedNote);
        return ok_v;
    }
    // Weighs how many entries were refused against how many were sent. An answer that is not
    // believed removes nothing.
    if (!checks::notes::believed(found.unsupported.size(), unpassed.size())) {
        section.warnings.emplace_back(checks::notes::kUnreliable);
        return ok_v;
    }
    // Comes after both early returns, so an unchecked or disbelieved answer never enters the
    // ledger, but before the next one, so a full pass is recorded too.
    checks::ledger::record(unpassed, source, found.unsupported);
    if (found.unsupported.empty()) return ok_v;
    std::set<std::size_t> gone;
    // The answer counts entries as they were sent, from 1, while pruning goes by their number in
    // the section. If entries 2 and 5 were sent and the answer names 2, at[1] is 5, so entry 5
    // goes.
    for (std::size_t n : found.unsupported) gone.insert(at[n - 1]);
    checks::notes::Removed removed;
    const std::size_t before = entries.size();
    section.blocks = checks::ground::prune(std::move(section.blocks), gone, language);
    // Numbering the pruned blocks again gives what really went: 12 entries before and 10 after
    // make 2.
    removed.unsupported = before - checks::ground::numbered(section.blocks, language).size();
    checks::notes::add_warnings(section, removed);
    return ok_v;
}

Result<void, StageError> write_sections(Run& run) {
    StageCtx& ctx = run.ctx;
    const auto& outline = run.outline;
    const std::size_t n = outline.sections.size();
    // One more than the section count keeps the progress below 1 here: four sections report 0.2,
    // 0.4, 0.6 and 0.8, and finish reports 1.0.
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
            // Must come before the input is moved away and before the words are counted, so the
            // totals leave out what was pruned.
            CW_TRY(check_adopted(run, *stored, input));
            run.inputs.push_back(std::move(input));
            const std::uint64_t words = text_words(stored->blocks);
            // Only the stored text is counted here, so both totals grow by the same number.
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
        // The transcript has been written out by now, so the input can be moved.
        run.inputs.push_back(std::move(written.input));
        run.written_words += written.written_words;
        run.kept_words += written.kept_words;
        CW_TRY(write_part(run, planned.id, written.section, ""));
        if (ctx.events) {
            // Sent only once the section file is written. The index here starts at 0, while the
            // progress text below starts at 1.
            ctx.events->article_section_written(jobs::events::ArticleSectionWritten{
                ctx.job.id, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n), written.section.heading});
        }
        ctx.report(fraction, fmt::format("section {}/{}", i + 1, n));
        // Moved last, because the stored file and the event both read the section first.
        run.sections.push_back(std::move(written.section));
    }
    return ok_v;
}

}  // namespace clipwren::pipeline::write
