#pragma once
// What the model calls of one job cost, as the providers report it: the
// prompt tokens, the part of them served from the provider's prompt cache,
// the reply tokens, and the calls answered from the job's kept replies
// without a request. Gathered per job while a stage runs; the stage
// dispatcher logs and clears a job's figures when the stage ends.
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/types.hpp"

namespace clipwren::pipeline::usage {

struct Tally {
    std::uint64_t calls = 0;
    std::uint64_t reused = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    std::uint64_t completion_tokens = 0;

    bool operator==(const Tally&) const = default;
};

// One request sent for the job and the usage its reply reported.
void record(std::string_view job, const ai::types::Usage& usage);
// One call answered from the job's kept replies.
void record_reused(std::string_view job);
// The job's figures so far, which are then cleared.
Tally take(std::string_view job);

// "{} model request(s), {} prompt tokens ({} from the provider's cache, {}
// written to it), {} completion tokens, {} answer(s) reused".
std::string describe(const Tally& tally);

}  // namespace clipwren::pipeline::usage
