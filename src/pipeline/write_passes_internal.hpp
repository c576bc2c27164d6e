#pragma once
// The one model call the section passes share.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "pipeline/llm.hpp"
#include "pipeline/write_passes.hpp"

namespace clipwren::pipeline::write::detail {

// A "section" call: the section schema with at most frames + budget / 60 + 3
// blocks, 4 x budget + 600 tokens, the answer checked by writing_problems.
Result<llm::Reply<SectionOutput>, llm::CallError> section_call(ai::router::Router& router, StageCtx& ctx,
                                                              std::string system, std::string prompt,
                                                              const std::vector<std::string>& frame_ids,
                                                              const std::unordered_set<std::string>& known,
                                                              const writing::validate::SourceText& source,
                                                              std::uint32_t budget, float temperature,
                                                              bool translating);

}  // namespace clipwren::pipeline::write::detail
