#pragma once
// The FAQ top-up both writers run on a finished article: when its FAQ is
// thin, one model call proposes questions drawn from the article, and only
// those whose answers the article backs are added.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/checks/notes.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::ai::router {
class Router;
}

namespace clipwren::pipeline::write::faq {

using writing::article::Article;
using writing::article::FaqItem;

// The reply of the "faq" call: {"faq": [...]}, or [[...]] by position.
struct Reply {
    std::vector<FaqItem> faq;
    static Result<Reply, std::string> from_json_value(const nlohmann::json& v);
};

// The text an answer must be drawn from, joined by spaces: the title, the
// summary, intro and conclusion when `framing` says they were checked, and
// the sections that were checked (text nobody could check is no evidence).
std::string article_text(const Article& article, checks::notes::Framing framing);

// The proposed items worth adding, cleaned, in the reply's order: real
// questions of 12 characters or more, answers of five words or more that
// the article backs (its stems and every number in it), in the job's voice,
// and no question near one already there or already kept.
std::vector<FaqItem> usable(std::vector<FaqItem> items, const std::vector<FaqItem>& existing,
                            std::string_view article_text, bool first_person, const checks::ground::Subject& subject);

// Tops the FAQ up to at most five items when it has two or fewer; nothing
// for podcasts, interviews and jobs that skip reviews. The questions are
// asked and backed from the checked text only (`framing`: what the framing's
// check gave). A call without a usable answer leaves the FAQ as it is; a
// provider failure is the error.
Result<void, jobs::runner::StageError> ensure(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                              Article& article, checks::notes::Framing framing,
                                              const checks::ground::Subject& subject);

}  // namespace clipwren::pipeline::write::faq
