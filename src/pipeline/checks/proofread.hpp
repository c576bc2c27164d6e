#pragma once
// The last language pass over a finished article: the typography clean-up of
// every text, then small find-and-replace corrections from a model, each
// kept only when it passes guards that keep facts, numbers and meaning.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::pipeline::checks::proofread {

// One change the model proposes for text number `id`.
struct Correction {
    std::uint64_t id = 0;
    std::string find;
    std::string replace;
    bool operator==(const Correction&) const = default;
};

struct Reply {
    std::vector<Correction> corrections;
    static json::JsonResult<Reply> from_json_value(const nlohmann::json& v);
};

// Calls `touch` on every proofread text in a fixed order (the order gives the
// texts their numbers): title, summary, intro, conclusion, meta description,
// each FAQ question and answer, then each section's heading, paragraphs, list
// items and sub-headings. Captions, alt texts, quotes and the meta title are
// left alone.
void visit(writing::article::Article& article, const std::function<void(std::string&)>& touch);

struct Applied {
    std::string text;
    std::size_t count = 0;
};
// The text with those corrections that pass every guard, tried in order,
// each against the text the earlier ones left; the numbers they keep are
// read in the article's `language`.
Applied apply(std::string_view text, const std::vector<Correction>& corrections, std::string_view language);

// Spacing around punctuation, doubled words, capitals after sentence ends
// and lower case after "e.g." and the like, for text in `language` (a code
// such as "en" or "fr-CA"; none reads as English). French text keeps its
// space before punctuation; doubled words go only from English text, and a
// repeated name ("Bora Bora") stays; a word with a capital inside ("iPhone")
// is never raised.
std::string typography(std::string_view text, std::string_view language);

// Typography over the whole article, then, unless the job skips reviews, the
// model's corrections. Gives the number of texts the typography changed plus
// the corrections applied. A provider failure is the error (the typography
// changes stay); a batch without a usable answer is logged and skipped.
Result<std::uint64_t, jobs::runner::StageError> run(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                    writing::article::Article& article);

}  // namespace clipwren::pipeline::checks::proofread
