/*
 * Counts what a stage's model calls cost and, when given a file, keeps accepted replies in a map
 * that is loaded from it and saved back as one JSON object. A caller looks with reply(), then
 * either calls record_reused() or sends its request and uses record() and keep(). One mutex guards
 * the map, the flags and the tally. end() comes last and decides whether the file is deleted or
 * brought up to date.
 */
#include "jobs/calls.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/log.hpp"

namespace clipwren::jobs::calls {

namespace {

constexpr auto kWriteEvery = std::chrono::seconds(1);

}  // namespace

std::string describe(const Tally& t) {
    return fmt::format(
        "{} model request(s), {} prompt tokens ({} from the provider's cache, {} written to it), {} completion "
        "tokens, {} answer(s) reused",
        t.calls, t.prompt_tokens, t.cached_tokens, t.cache_write_tokens, t.completion_tokens, t.reused);
}

StageCalls::StageCalls(std::filesystem::path file) : file_(std::move(file)), written_(std::chrono::steady_clock::now()) {
    auto bytes = files::read_bytes(file_);
    if (!bytes.ok()) return;
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object, so
    // the stage starts with no replies.
    const auto j = nlohmann::json::parse(bytes.value(), nullptr, false);
    if (!j.is_object()) return;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.value().is_string()) replies_.emplace(it.key(), it.value().get<std::string>());
    }
}

std::optional<std::string> StageCalls::reply(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = replies_.find(key);
    if (it == replies_.end()) return std::nullopt;
    return it->second;
}

void StageCalls::keep(const std::string& key, std::string reply) {
    std::lock_guard lk(mu_);
    if (file_.empty()) return;
    replies_[key] = std::move(reply);
    dirty_ = true;
    // There is no timer: a reply that arrives within the second stays in memory until a later
    // keep() or end() writes it. Each write holds the whole map, so it covers the waiting ones
    // too.
    if (std::chrono::steady_clock::now() - written_ >= kWriteEvery) write_locked();
}

// A reply that cannot be kept costs only a request later.
void StageCalls::write_locked() {
    // The caller must already hold `mu_`; locking it again here would deadlock.
    dirty_ = false;
    written_ = std::chrono::steady_clock::now();
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, text] : replies_) j[key] = text;
    if (auto wrote = files::write_bytes(file_, j.dump()); !wrote.ok()) {
        log::warn("jobs::calls", "the model replies could not be kept for a later run ({})", wrote.error());
    }
}

void StageCalls::record(std::uint64_t prompt_tokens, std::uint64_t cached_tokens, std::uint64_t cache_write_tokens,
                        std::uint64_t completion_tokens) {
    std::lock_guard lk(mu_);
    ++tally_.calls;
    tally_.prompt_tokens += prompt_tokens;
    tally_.cached_tokens += cached_tokens;
    tally_.cache_write_tokens += cache_write_tokens;
    tally_.completion_tokens += completion_tokens;
}

void StageCalls::record_reused() {
    std::lock_guard lk(mu_);
    ++tally_.reused;
}

Tally StageCalls::tally() const {
    std::lock_guard lk(mu_);
    return tally_;
}

void StageCalls::spend() {
    std::lock_guard lk(mu_);
    spent_ = true;
}

void StageCalls::end(bool written) {
    std::lock_guard lk(mu_);
    if (file_.empty()) return;
    // spend() outweighs unsaved replies: even with `written` false, the file goes and the next run
    // asks afresh.
    if (written || spent_) {
        std::error_code ec;
        std::filesystem::remove(file_, ec);
    } else if (dirty_) {
        write_locked();
    }
    replies_.clear();
    dirty_ = false;
    // An empty path is also the sign that the run has ended: a late keep() or a second end() then
    // returns at once. The tally stays readable.
    file_.clear();
}

}  // namespace clipwren::jobs::calls
