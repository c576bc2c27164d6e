/*
 * Keeps running token and call totals for each job in one process-wide map guarded by a mutex: the
 * two record functions add to a job's entry, and take hands the totals out and removes the entry.
 * A blank job name is ignored.
 */
#include "pipeline/usage.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace clipwren::pipeline::usage {

namespace {

std::mutex g_mu;
std::map<std::string, Tally, std::less<>> g_jobs;

}  // namespace

void record(std::string_view job, const ai::types::Usage& u) {
    if (job.empty()) return;
    std::lock_guard lk(g_mu);
    // A job's first record creates its entry with zero counts, so nothing has to be registered
    // beforehand.
    auto& t = g_jobs[std::string(job)];
    ++t.calls;
    t.prompt_tokens += u.input_tokens;
    t.cached_tokens += u.cache_read_tokens;
    t.cache_write_tokens += u.cache_write_tokens;
    t.completion_tokens += u.output_tokens;
}

void record_reused(std::string_view job) {
    if (job.empty()) return;
    std::lock_guard lk(g_mu);
    ++g_jobs[std::string(job)].reused;
}

Tally take(std::string_view job) {
    std::lock_guard lk(g_mu);
    auto it = g_jobs.find(job);
    if (it == g_jobs.end()) return {};
    // The copy must come before the erase, which destroys the entry the iterator points to.
    Tally t = it->second;
    g_jobs.erase(it);
    return t;
}

std::string describe(const Tally& t) {
    return fmt::format(
        "{} model request(s), {} prompt tokens ({} from the provider's cache, {} written to it), {} completion "
        "tokens, {} answer(s) reused",
        t.calls, t.prompt_tokens, t.cached_tokens, t.cache_write_tokens, t.completion_tokens, t.reused);
}

}  // namespace clipwren::pipeline::usage
