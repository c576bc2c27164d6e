#pragma once
// The model's check of every numbered entry (paragraph sentence, list item)
// of whole sections against one source, in batches: what it finds
// unsupported or repeated goes, unless it flags nearly all of them. Each
// section is told in its notes what went, that it could not be checked (its
// batch gave no usable answer) or that the check was not believed. Both
// writers check with it: the fast writer its body and lists, the thorough
// writer its lists.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pipeline/checks/notes.hpp"
#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::pipeline::checks::entries {

// `body` sections also lose stub headings and a heading left at their top;
// with `repeats` the entries the check calls repeated go too. Sentences are
// cut as `language` cuts them, the same way for the check and the pruning.
// The number of entries removed, or the stage error of a model call;
// `removed` gets the counts when one is given.
Result<std::uint64_t, jobs::runner::StageError> check(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                      std::vector<writing::article::ArticleSection>& sections,
                                                      std::string_view source, bool body, bool repeats,
                                                      std::size_t batch, std::string_view language,
                                                      checks::notes::Removed* removed = nullptr);

}  // namespace clipwren::pipeline::checks::entries
