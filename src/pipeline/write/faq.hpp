#pragma once
// The FAQ top-up both writers run on a finished article: when its FAQ is
// thin, one model call proposes questions drawn from the article, and only
// those whose answers the article backs are added.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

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

// The text an answer must be drawn from: title, summary, intro, the
// sections and the conclusion, joined by spaces.
std::string article_text(const Article& article);

// The proposed items worth adding, cleaned, in the reply's order: real
// questions of 12 characters or more, answers of five words or more that
// the article backs (its stems and every number in it), in the job's voice,
// and no question near one already there or already kept.
std::vector<FaqItem> usable(std::vector<FaqItem> items, const std::vector<FaqItem>& existing,
                            std::string_view article_text, bool first_person, const checks::ground::Subject& subject);

// Tops the FAQ up to at most five items when it has two or fewer; nothing
// for podcasts, interviews and jobs that skip reviews. A call without a
// usable answer leaves the FAQ as it is; a provider failure is the error.
Result<void, jobs::runner::StageError> ensure(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                              Article& article, const checks::ground::Subject& subject);

}  // namespace clipwren::pipeline::write::faq
