#pragma once
// The model calls of one run of one stage of a job: what the providers
// report they cost, and for a stage that keeps them, the replies it already
// accepted, so that a later run of the stage asks only what it has no answer
// to. The stage dispatcher makes one for each run and hands it down through
// the stage context; the stage's calls add to it; the dispatcher ends it
// when the stage ends, which is where the kept replies are saved or forgotten.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace clipwren::jobs::calls {

// The prompt tokens, the part of them served from the provider's prompt
// cache, the reply tokens, and the calls answered from kept replies
// without a request.
struct Tally {
    std::uint64_t calls = 0;
    std::uint64_t reused = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    std::uint64_t completion_tokens = 0;

    bool operator==(const Tally&) const = default;
};

// "{} model request(s), {} prompt tokens ({} from the provider's cache, {}
// written to it), {} completion tokens, {} answer(s) reused".
std::string describe(const Tally& tally);

class StageCalls {
public:
    // Counts what the calls cost and keeps no reply.
    StageCalls() = default;
    // Also keeps the accepted replies in `file`, starting from what it holds
    // now (a missing or unreadable file holds nothing).
    explicit StageCalls(std::filesystem::path file);
    StageCalls(const StageCalls&) = delete;
    StageCalls& operator=(const StageCalls&) = delete;

    // Replies are kept: a call looks for its reply here first.
    bool keeps_replies() const { return !file_.empty(); }
    // The reply kept under the key, if any.
    std::optional<std::string> reply(const std::string& key) const;
    // Keeps an accepted reply; written to the file at most once a second
    // while the stage runs, so a crash loses little.
    void keep(const std::string& key, std::string reply);

    // One request sent and the usage its reply reported.
    void record(std::uint64_t prompt_tokens, std::uint64_t cached_tokens, std::uint64_t cache_write_tokens,
                std::uint64_t completion_tokens);
    // One call answered from a kept reply.
    void record_reused();
    Tally tally() const;

    // The kept replies are spent: the stage refused its own result, and the
    // next run writes afresh rather than the refused result again.
    void spend();
    // The run is over. The replies of a stage that wrote its result, or
    // spent them, are gone with their file; otherwise they are written to
    // the file for the next run. Nothing is kept after it.
    void end(bool written);

private:
    void write_locked();

    mutable std::mutex mu_;
    std::filesystem::path file_;
    std::map<std::string, std::string> replies_;
    bool dirty_ = false;
    bool spent_ = false;
    std::chrono::steady_clock::time_point written_;
    Tally tally_;
};

}  // namespace clipwren::jobs::calls
