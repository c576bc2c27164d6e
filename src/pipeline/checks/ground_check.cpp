// The model's check of generated sentences against their source: which are
// unsupported and which only repeat. It decides nothing about the text; the
// callers prune, refuse or keep by the numbers it returns.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "jobs/runner.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/llm.hpp"
#include "prompts/mod.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "writing/schema.hpp"

namespace clipwren::pipeline::checks::ground {

namespace {

using Json = nlohmann::json;
using jobs::runner::StageError;

constexpr std::string_view kLog = "pipeline::checks::ground";
constexpr std::uint32_t kBudget = 300;

// Checks only that each entry reads as an unsigned integer. Range and duplicates are left to
// wrong_numbers, which knows how many sentences were sent.
Result<void, json::Error> read_numbers(const json::Reader& r, const json::Value& v, std::vector<std::uint64_t>& out) {
    CW_TRY_ASSIGN(out, json::read_list<std::uint64_t>(r, v, [](const json::Reader& rd, const json::Value& x,
                                                               std::uint64_t& n) -> Result<void, json::Error> {
                      CW_TRY_ASSIGN(n, json::read_u64(rd, x));
                      return ok_v;
                  }));
    return ok_v;
}

const json::Field<GroundReply> kFields[] = {
    {{"unsupported", true, true},
     [](const json::Reader& r, const json::Value& v, GroundReply& o) { return read_numbers(r, v, o.unsupported); }},
    {{"repeated", false, false},
     [](const json::Reader& r, const json::Value& v, GroundReply& o) { return read_numbers(r, v, o.repeated); }},
};

// Duplicates collapse and the numbers stay 1-based. It runs only on lists that wrong_numbers
// passed, so each value is at most a size_t count and the cast cannot cut it.
std::set<std::size_t> as_set(const std::vector<std::uint64_t>& numbers) {
    std::set<std::size_t> out;
    for (auto x : numbers) out.insert(static_cast<std::size_t>(x));
    return out;
}

// What shows that a list of numbers is not about the `n` texts sent: a
// number that names none of them, or one given twice. Such a reply is not
// read as a verdict: a list shifted past its end says nothing of the texts
// it still names.
std::vector<std::string> wrong_numbers(const std::vector<std::uint64_t>& numbers, std::size_t n, std::string_view field) {
    std::vector<std::string> out;
    std::set<std::uint64_t> seen;
    for (auto x : numbers) {
        // With n = 5, both 0 and 6 are reported here. Such a number never enters `seen`, so a
        // second 6 is reported as out of range again, not as a duplicate.
        if (x < 1 || x > n)
            out.push_back(fmt::format("\"{}\" holds {}, but the sentences are numbered 1 to {}", field, x, n));
        else if (!seen.insert(x).second)
            out.push_back(fmt::format("\"{}\" gives {} twice; give each number once", field, x));
    }
    return out;
}

// Unflagged sentences of one framing text; the old text stays when the
// check would take more than half of its words, and `kept_whole` says so.
std::string rebuilt(const std::string& old, const std::vector<std::string>& sentences, std::size_t first,
                    const std::set<std::size_t>& flagged, bool& kept_whole) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        // `first` counts the sentences sent before this text, and flags are 1-based. With two
        // summary sentences, the first intro sentence has first = 2 and i = 0, so it is number 3.
        if (!flagged.contains(first + i + 1)) kept.push_back(sentences[i]);
    }
    std::string text = join_sentences(kept);
    // Doubling the kept count avoids a rounded half: of 9 old words, 5 kept pass (10 >= 9) but 4
    // do not (8 < 9). An empty old text passes as 0 >= 0.
    if (2 * unicode::count_words(text) >= unicode::count_words(old)) return text;
    // Only ever set, never cleared, so one flag can gather the outcome of several calls.
    kept_whole = true;
    return old;
}

}  // namespace

json::JsonResult<GroundReply> GroundReply::from_json_value(const nlohmann::json& j) {
    GroundReply out;
    CW_TRY(json::read_record(json::Reader::for_argument(), json::from_nlohmann(j), "GroundReply", kFields, out));
    return out;
}

// Sends the sentences in one call and returns their 1-based numbers. An unusable answer comes back
// as a value with `checked` false; an error is returned only when the prompt fails to render or
// stage_failure passes one on.
Result<Grounding, StageError> unsupported(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                          std::string_view source, std::string_view brief, std::string_view earlier,
                                          const std::vector<std::string>& sentences, bool framing) {
    if (sentences.empty()) return Grounding{};

    const Json context{{"source", source},
                       {"brief", brief},
                       {"framing", framing},
                       {"earlier", earlier},
                       {"sentences", sentences}};
    auto prompt = prompts::render("ground_check", context);
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));

    const Json schema = writing::schema::grounding_schema();
    llm::Call call{std::nullopt, std::move(prompt).value(), schema, "grounding", kBudget, 0.0f,
                   ai::router::Role::Write};
    const std::size_t n = sentences.size();
    // The two lists are checked separately, so one number may stand in both without being a
    // problem.
    auto reply = llm::json_call<GroundReply>(llm::target_of(router, ctx), call, llm::record_reader<GroundReply>(),
                                             [n](const GroundReply& r) {
                                                 auto out = wrong_numbers(r.unsupported, n, "unsupported");
                                                 for (auto& p : wrong_numbers(r.repeated, n, "repeated")) out.push_back(std::move(p));
                                                 return out;
                                             });
    // Its sets are as empty as those of a reply that flags nothing; `checked` is what tells the
    // two apart.
    Grounding none;
    none.checked = false;
    if (!reply.ok()) {
        CW_TRY(llm::stage_failure(reply.error(), kLog, "fact check gave no usable answer", "keeping the text"));
        return none;
    }
    // Still not about the texts sent after the repair turn: no verdict at all.
    if (!reply.value().problems.empty()) {
        log::warn(kLog, "fact check gave no usable answer ({}); keeping the text", fmt::join(reply.value().problems, "; "));
        return none;
    }

    Grounding out;
    out.unsupported = as_set(reply.value().value.unsupported);
    // `unsupported` stays as the model gave it, while `remove` may grow. Outside framing,
    // unsupported {2} and repeated {2, 4} give remove {2, 4}; in framing, repeats are ignored and
    // both sets are equal.
    out.remove = out.unsupported;
    if (!framing)
        for (auto x : as_set(reply.value().value.repeated)) out.remove.insert(x);
    return out;
}

// Numbers the summary, intro, conclusion, FAQ and any `beside` texts as one list, then maps the
// flags back by offset. The article is changed in place, and only when the verdict is believed and
// flags some of its own sentences.
Result<checks::notes::Framing, StageError> check_framing(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                 writing::article::Article& a, std::string_view source,
                                                 std::string_view brief, Beside* beside) {
    const std::string_view language = a.language.empty() ? std::string_view("en") : std::string_view(a.language);
    const auto summary = split_sentences(a.summary, language);
    const auto intro = split_sentences(a.intro, language);
    const auto conclusion = split_sentences(a.conclusion, language);
    // The order of these inserts fixes the numbering. The offsets given to rebuilt below must
    // follow it, or flags would hit the wrong sentences.
    std::vector<std::string> all;
    all.insert(all.end(), summary.begin(), summary.end());
    all.insert(all.end(), intro.begin(), intro.end());
    all.insert(all.end(), conclusion.begin(), conclusion.end());
    std::vector<std::pair<std::size_t, std::size_t>> items;  // first number (0-based), count
    for (const auto& item : a.faq) {
        const std::size_t first = all.size();
        // The question takes a number of its own, so an answer of three sentences makes an item of
        // four.
        all.push_back(item.question);
        for (auto& s : split_sentences(item.answer, language)) all.push_back(std::move(s));
        items.emplace_back(first, all.size() - first);
    }
    // Taken before the `beside` texts are added, so it marks the last number that belongs to the
    // article.
    const std::size_t framing_count = all.size();
    if (beside) all.insert(all.end(), beside->texts.begin(), beside->texts.end());
    CW_TRY_ASSIGN(auto checked, unsupported(router, ctx, source, brief, "", all, true));
    if (all.empty()) return checks::notes::Framing::checked;
    if (!checked.checked) return checks::notes::Framing::unchecked;
    // A check that flags nearly everything is not believed: the texts stay, marked.
    const bool believed = checks::notes::believed(checked.unsupported.size(), all.size());
    if (beside && believed) {
        // Set only for a believed verdict, so an empty `flagged` with `judged` true means nothing
        // was flagged, not that no verdict came.
        beside->judged = true;
        for (std::size_t n : checked.unsupported)
            if (n > framing_count) beside->flagged.insert(n - framing_count);
    }
    std::set<std::size_t> flagged;
    // Flags on `beside` texts are left out, so they alone never cause the article to be rebuilt.
    for (std::size_t n : checked.remove)
        if (n <= framing_count) flagged.insert(n);
    if (!believed) return checks::notes::Framing::unreliable;
    // Leaves the texts exactly as they were, since rebuilt would join them again from their
    // sentences.
    if (flagged.empty()) return checks::notes::Framing::checked;

    bool kept_whole = false;
    a.summary = rebuilt(a.summary, summary, 0, flagged, kept_whole);
    a.intro = rebuilt(a.intro, intro, summary.size(), flagged, kept_whole);
    a.conclusion = rebuilt(a.conclusion, conclusion, summary.size() + intro.size(), flagged, kept_whole);
    std::vector<writing::article::FaqItem> kept;
    // One flag on the question or on any answer sentence drops the whole item: first = 6 with
    // count 3 covers numbers 7 to 9. No half limit applies here, so the list can end up empty.
    for (std::size_t i = 0; i < a.faq.size(); ++i) {
        bool hit = false;
        for (std::size_t k = 0; k < items[i].second; ++k) hit = hit || flagged.contains(items[i].first + k + 1);
        if (!hit) kept.push_back(std::move(a.faq[i]));
    }
    a.faq = std::move(kept);
    // One text kept whole is enough for unreliable, even if other texts or FAQ items were pruned.
    return kept_whole ? checks::notes::Framing::unreliable : checks::notes::Framing::checked;
}

}  // namespace clipwren::pipeline::checks::ground
