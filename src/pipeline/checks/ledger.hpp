#pragma once
// The job's ledger of checked text, and the last check at the store.
//
// Every check that is believed records the texts it passed; the last check,
// where the writers' shared ending hands the article to be stored, sends
// every text of the article that the ledger does not hold word for word to
// one framing-mode ground check against the video's own words, cuts what it
// flags, and marks where it stands what no believed check could see. After
// it no step changes a word.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pipeline/checks/notes.hpp"
#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::pipeline::checks::ledger {

// The words of a text, lower-cased, one space between them: two texts with
// the same key say the same words in the same order, whatever their quote
// marks, punctuation or spacing (words of a script written without spaces
// meet with none). A word keeps its combining marks. What changes a figure's
// meaning is kept as a word of its own: currency signs, percent and
// per-mille signs and other symbols beside a number ("5 °C"), a sign before
// a digit ("-5", "−5" and "+3"), and the decimal or group mark inside a
// number ("5.5", "1,5").
std::string key(std::string_view text);

// The texts believed checks passed, each with the evidence its check was
// given: the source text of the call, kept once by its SHA-256 digest.
class Ledger {
public:
    void pass(std::string_view text, std::string_view evidence);
    // Each text whose 1-based number is not in `flagged`, against one evidence.
    void pass_all(const std::vector<std::string>& texts, std::string_view evidence,
                  const std::set<std::size_t>& flagged = {});
    // A key kept from before, with its evidence; none when it is not known.
    void adopt(std::string key, std::string_view evidence = {});
    bool passed(std::string_view text) const;
    // For the sentences of one text in order: each that the ledger holds,
    // alone or with its neighbours as one text a check passed.
    std::vector<bool> passed_runs(const std::vector<std::string>& texts) const;
    // What the checks that passed the text were given; empty when not known.
    std::vector<std::string> evidence(std::string_view text) const;
    std::size_t size() const { return passed_.size(); }
    // Each key with the digests of its evidence, and each evidence by its digest.
    const std::unordered_map<std::string, std::set<std::string>>& keys() const { return passed_; }
    const std::unordered_map<std::string, std::string>& evidence_kept() const { return evidence_; }
    // Grows with every key or evidence added: what a kept ledger compares.
    std::size_t changes() const { return changes_; }

private:
    void add(std::string key, const std::string* digest);
    // The evidence kept once; its digest, or "" for none.
    std::string keep(std::string_view evidence);
    std::unordered_map<std::string, std::set<std::string>> passed_;
    std::unordered_map<std::string, std::string> evidence_;
    std::size_t changes_ = 0;
};

// The SHA-256 of a text in lower-case hex, as the ledger names evidence.
std::string digest(std::string_view text);

// The ledger of the write stage that runs on this thread, from its start to
// the store. A stage runs on one worker thread, one model call at a time;
// checks run outside a stage (a unit on its own) record nothing.
//
// With a file, the ledger is kept with the job: read at the start, written
// again as each check records (a temporary file, fsync, rename), so that a
// run again after a failure or a crash does not send the sections it adopts
// to a check again. The file
// holds each text with the evidence it was passed against, so what a stored
// word was checked against can be read afterwards; one from before evidence
// was kept (a list of texts) holds nothing.
class Scope {
public:
    explicit Scope(std::filesystem::path file = {});
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Ledger& ledger() { return own_; }
    // Writes the file when the ledger grew since it was last read or written.
    void keep();

private:
    Ledger own_;
    Ledger* outer_;
    std::filesystem::path file_;
    std::size_t read_ = 0;
    friend void forget_kept();
    friend void record(const std::vector<std::string>&, std::string_view, const std::set<std::size_t>&);
};

// Where a job keeps its ledger, in its project folder.
inline constexpr std::string_view kFile = "ledger.json";

// The ledger of the stage on this thread; none outside a stage.
Ledger* current();
// The stage's work is thrown away: its ledger is no longer kept with the job.
void forget_kept();

// What a believed check passed: each text whose 1-based number is not in
// `flagged`, with `evidence`, the source text the check was given. No
// ledger, nothing recorded.
void record(const std::vector<std::string>& texts, std::string_view evidence,
            const std::set<std::size_t>& flagged = {});
// The framing texts as they stand after a believed framing check: the
// sentences of the summary, introduction and conclusion, each FAQ question
// and the sentences of its answer.
void record_framing(const writing::article::Article& a, std::string_view language, std::string_view evidence);

// The texts of the sections fit to be evidence that a check passed, one a
// line, a blank line between sections: what model text written from the
// article is checked against. None outside a stage, where no check records.
std::optional<std::string> checked_text(const std::vector<writing::article::ArticleSection>& sections,
                                        std::string_view language);

// What the last check is given besides the article.
struct Final {
    // The video's own words: verified excerpts with their times, screen text.
    std::string evidence;
    // The writer's instructions for the article (never a source of facts).
    std::string brief;
    std::string language;
    // What a flagged title gives way to: the video's own title.
    std::string fallback_title;
    // What a flagged section heading gives way to when the section's first
    // words make none: the heading it was planned with, by section id.
    std::unordered_map<std::string, std::string> planned_headings = {};
};

// The framing check with, in the same call, every other text of the article
// that the ledger lacks and no note marks (title, meta texts, headings,
// sub-headings, captions, sentences): what it passes goes in the ledger, what
// it flags is cut as the last check cuts it, so that the last check has
// nothing left to send when every text was passed. `source` must hold the
// video's own words for those texts. With `headline_only` only the title and
// meta texts go beside the framing. When the ledger holds every text it
// would send, it makes no call and the framing counts as checked. Outside a
// stage it is the plain framing check.
Result<checks::notes::Framing, jobs::runner::StageError> check_framing(ai::router::Router& router,
                                                                       jobs::runner::StageCtx& ctx,
                                                                       writing::article::Article& a,
                                                                       std::string_view source, const Final& given,
                                                                       bool headline_only = false);

// The last check over the whole article. `framing` says what came of the
// framing's check and is lowered when the last check could not judge
// framing texts it was sent. A provider failure is the stage's error.
Result<void, jobs::runner::StageError> final_check(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                   writing::article::Article& a, const Final& given,
                                                   checks::notes::Framing& framing);

}  // namespace clipwren::pipeline::checks::ledger
