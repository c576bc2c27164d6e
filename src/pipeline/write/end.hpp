#pragma once
// The one way both writers end an article, once each has done its own work:
// the presenter rule over every text, the list number of the titles, the
// search-text issues, the last tidy, the quality gate and the notes on the
// whole article.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/stage_fwd.hpp"
#include "writing/frames.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::pipeline::write {

// What the ending needs of the writer that hands it the article.
struct Ending {
    // Names the presenter gives for themself (a third-person review); none otherwise.
    std::vector<checks::ground::Name> presenter;
    // The article's language and the words of its product and focus keyword,
    // which the text rules leave standing.
    checks::ground::Subject subject;
    // A list article: the title and meta title carry the number of its items.
    bool listicle = false;
    // The number of items the model said the list has, when it said one. A
    // title's number is changed to the items kept only where it is this count.
    std::optional<std::size_t> model_list_count;
    // The keyword the search-text issues are measured by.
    std::string focus_keyword;
    // The record of how the article was made; stored on it.
    writing::article::Generation generation;
    // Words of the whole transcript, for the gate.
    std::uint64_t spoken_words = 0;
    // What came of the framing's check.
    checks::notes::Framing framing = checks::notes::Framing::checked;
    // Words the model wrote for the sections and the words the checks kept.
    std::uint64_t written_words = 0;
    std::uint64_t kept_words = 0;
    // The video's own words the last check holds the article's unchecked
    // texts to: verified excerpts with their times, never a model's statement.
    std::string evidence;
    // What a title the last check flags gives way to: the video's own title.
    std::string fallback_title;
    // What a flagged section heading gives way to when the section's first
    // words make none: the outline's heading, by section id.
    std::unordered_map<std::string, std::string> planned_headings;
};

// The presenter rule over every text of the article, after the last step
// that adds text: credits dropped, sentences that still name the presenter
// removed (counted in the section's notes), headings cleared of the name,
// FAQ items whose question names the presenter dropped.
void drop_presenter(writing::article::Article& a, const std::vector<checks::ground::Name>& presenter,
                    const checks::ground::Subject& subject);

// The video's own words the last check holds unchecked texts to: the
// verified excerpts with their times, then what each screenshot showed.
std::string video_words(std::string_view excerpts, std::span<const writing::frames::FrameRecord> frames);

// The shared end; the article is then ready for article.json, and no later
// step changes a word of it. A gate refusal forgets the kept model replies (a
// later run writes afresh) and is the stage's error, as is a provider failure
// of the last check.
Result<void, jobs::runner::StageError> end_article(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                   writing::article::Article& a, Ending ending);

}  // namespace clipwren::pipeline::write
