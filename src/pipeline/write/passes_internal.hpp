#pragma once
// The one model call the section passes share.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pipeline/llm.hpp"
#include "pipeline/write/passes.hpp"

namespace clipwren::pipeline::write {

// The log name of every part of the write stage.
inline constexpr std::string_view kLog = "pipeline::write";

// A rewritten section with fewer words than this is not taken.
inline constexpr std::uint64_t kMinRewriteWords = 40;

}  // namespace clipwren::pipeline::write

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
