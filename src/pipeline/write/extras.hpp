#pragma once
// The extra sections of an article (ids beginning "x-"): the twelve lists a
// model fills for them, the rules that clean those lists, and the sections
// made from the lists and from the video's points, placed before and after
// the body sections by content type.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/checks/ground.hpp"
#include "pipeline/stage_fwd.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::jobs::model {
enum class ContentType : std::uint8_t;
}
namespace clipwren::ai::router {
class Router;
}

namespace clipwren::pipeline::write::extras {

using planning::verdicts::Verdict;
using writing::article::ArticleSection;
using writing::article::Block;

// The twelve lists, in this order (also the order of the array form); each
// JSON key is the camel-case name ("bestFor", "notFor", "whatsNew").
struct ExtrasReply {
    std::vector<std::string> pros;
    std::vector<std::string> cons;
    std::vector<std::string> best_for;
    std::vector<std::string> not_for;
    std::vector<std::string> objectives;
    std::vector<std::string> recap;
    std::vector<std::string> takeaways;
    std::vector<std::string> mentions;
    std::vector<std::string> requirements;
    std::vector<std::string> troubleshooting;
    std::vector<std::string> guest;
    std::vector<std::string> whats_new;

    // An object by key (every list may be missing; other keys are ignored)
    // or an array by position (at most twelve).
    static Result<ExtrasReply, std::string> from_json_value(const nlohmann::json& v);
    bool operator==(const ExtrasReply&) const = default;
};

// For records that carry the lists inside them (the fast writer's reply).
Result<void, json::Error> read_extras_reply(const json::Reader& r, const json::Value& v, ExtrasReply& out);

// The twelve lists in field order, for callers that walk all of them.
std::vector<std::vector<std::string>*> all_lists(ExtrasReply& lists);

// The extra sections placed ahead of and behind the body sections.
struct Extras {
    std::vector<ArticleSection> before;
    std::vector<ArticleSection> after;
};

// Items in the first person (unless the job writes so), about the reviewer
// or naming the presenter go, then near-duplicates within a list; pros keep
// at most 7 items and cons 8.
void clean_lists(ExtrasReply& lists, bool first_person, const std::vector<checks::ground::Name>& presenter_names,
                 const checks::ground::Subject& subject);

// The sentence ground check of every item of the lists against `source`:
// the items it calls unsupported go, unless that is more than 90 % of them
// (then the check is not trusted and every item stays). A provider failure
// is the error.
Result<void, jobs::runner::StageError> supported(ExtrasReply& lists, std::string_view source,
                                                 ai::router::Router& router, jobs::runner::StageCtx& ctx);

// The sections made from the lists, checked item by item against `source`
// in batches of `batch` items (0: all in one go): the unsupported items go
// (with `repeats`, the repeated ones too), counted in the section's notes; a
// check without a usable answer, or one that flags more than 90 % of the
// items, keeps every item and marks the sections. A section the check left
// with no list stays only for its notes, for `place_extras` to move on. The
// number of items removed (counted into `removed` when given); a provider
// failure is the error.
Result<std::uint64_t, jobs::runner::StageError> check_lists(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                            Extras& lists, std::string_view source, bool repeats,
                                                            std::size_t batch, std::string_view language,
                                                            checks::notes::Removed* removed = nullptr);

// The extra sections of a thorough article: the model-free ones, then, by
// content type, one model call for the lists, written from and checked
// against the checked body sections and the points. A call without a usable answer leaves only the
// model-free sections; a provider failure is the error.
Result<Extras, jobs::runner::StageError> build(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                               const std::vector<ArticleSection>& body,
                                               const std::vector<Verdict>& points,
                                               const std::vector<checks::ground::Name>& presenter_names,
                                               const checks::ground::Subject& subject);

// A section's text for a prompt that prints the heading itself: one line per
// paragraph, item, caption and quote, a sub-heading marked as one.
std::string body_text(const ArticleSection& section);

// White space runs made one space, blank items dropped.
std::vector<std::string> list(const std::vector<std::string>& items);
// {id, heading, blocks, no warnings, start_ms = end_ms = time}.
ArticleSection section(std::string id, std::string heading, std::vector<Block> blocks, std::int64_t time);

// The sections that need no model: pricing, known issues, the list at a
// glance, chapters; all placed after the body.
// Their headings are in the article's language (`language`).
Extras deterministic(jobs::model::ContentType type, const std::vector<ArticleSection>& body,
                     const std::vector<Verdict>& points, std::string_view language = "en");
// List items that name the presenter go (a section left with no list goes
// too): the model-free sections are made from the raw statements.
void drop_presenter_items(Extras& extras, const std::vector<checks::ground::Name>& presenter_names,
                          const checks::ground::Subject& subject);
// The sections made from the lists, appended behind what `extras` holds; the
// presenter rule runs over the result last, after the cons are topped up.
Extras assemble(jobs::model::ContentType type, bool first_person, ExtrasReply lists,
                const std::vector<Verdict>& points, const std::vector<ArticleSection>& body, Extras extras,
                const std::vector<checks::ground::Name>& presenter_names, const checks::ground::Subject& subject);

std::optional<ArticleSection> known_issues(const std::vector<Verdict>& points, std::int64_t time,
                                           std::string_view language = "en");
std::optional<ArticleSection> pricing_named(const std::vector<Verdict>& points, std::int64_t time,
                                            std::string heading);
std::optional<ArticleSection> list_at_a_glance(const std::vector<ArticleSection>& body, std::string_view language = "en");
std::optional<ArticleSection> chapters(const std::vector<ArticleSection>& body, std::string_view language = "en");

// "07:05" under an hour, "1:02:03" from the hour on; whole seconds.
std::string time_label(std::int64_t start_ms);

}  // namespace clipwren::pipeline::write::extras
