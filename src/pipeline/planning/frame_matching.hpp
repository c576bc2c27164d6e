#pragma once
// The frame matching stage: a thorough job's screenshots placed into the
// sections of its outline. A model picks where a section has more described
// screenshots than it may show; otherwise the useful, sharp ones spread over
// the section's time are taken. A fast job does nothing here.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::writing::frames {
struct FrameRecord;
}
namespace clipwren::writing::model {
struct OutlineSection;
}

namespace clipwren::pipeline::planning::frame_matching {

// The frames inside the section's span (both ends) that are not marked as of little use.
std::vector<const writing::frames::FrameRecord*> candidates(std::span<const writing::frames::FrameRecord> frames,
                                                   const writing::model::OutlineSection& section);
// Up to `want` ids by usefulness, then sharpness, kept apart by a quarter of
// the span per wanted frame; in time order.
std::vector<std::string> deterministic_pick(std::span<const writing::frames::FrameRecord* const> candidates,
                                            std::uint64_t want, std::int64_t span_ms);

Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

}  // namespace clipwren::pipeline::planning::frame_matching
