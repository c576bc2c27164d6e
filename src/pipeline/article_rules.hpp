#pragma once
// What the fast and the thorough writer decide the same way about an article:
// the word target a job asks for, the article's language, which sections are
// extras, where the extras go and how a listicle's items are numbered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/model.hpp"
#include "jobs/runner.hpp"
#include "pipeline/checks/gate.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/llm.hpp"
#include "writing/article.hpp"

namespace clipwren::pipeline::article_rules {

using writing::article::ArticleSection;

// The words a job asks for: its own number (kept within 300–6000) or its format's.
inline std::uint32_t job_word_target(const jobs::model::JobOptions& o) {
    if (o.target_words) return std::clamp<std::uint32_t>(*o.target_words, 300, 6000);
    switch (o.format) {
        case jobs::model::ArticleFormat::summary: return 600;
        case jobs::model::ArticleFormat::bullets: return 900;
        case jobs::model::ArticleFormat::long_form: break;
    }
    return 2500;
}

// The language asked for, else the video's, else the transcript's, else English.
inline std::string article_language(const jobs::runner::StageCtx& ctx,
                                    const std::optional<std::string>& transcript_language) {
    if (ctx.job.options.output_language) {
        if (auto code = llm::language_code(*ctx.job.options.output_language)) return *code;
    }
    if (auto code = llm::video_language(ctx)) return *code;
    if (transcript_language) {
        if (auto code = llm::language_code(*transcript_language)) return *code;
    }
    return "en";
}

// A section made from the lists or the points rather than from the video's topics.
inline bool is_extra(const ArticleSection& s) { return s.id.starts_with("x-"); }

// The extras before the body and the extras after it, in that order. An
// extra its check left without text goes, its notes moved on as the gate
// moves a removed section's.
inline std::vector<ArticleSection> place_extras(std::vector<ArticleSection> before, std::vector<ArticleSection> body,
                                                std::vector<ArticleSection> after) {
    if (before.empty() && after.empty()) return body;
    std::vector<ArticleSection> all = std::move(before);
    for (auto& s : body) all.push_back(std::move(s));
    for (auto& s : after) all.push_back(std::move(s));
    checks::gate::drop_textless(all, is_extra);
    return all;
}

// A listicle's items numbered in order; the extras keep their headings.
inline void number_items(std::vector<ArticleSection>& sections) {
    std::size_t k = 0;
    for (auto& s : sections) {
        if (!is_extra(s)) s.heading = checks::ground::number_item(k++, s.heading);
    }
}

}  // namespace clipwren::pipeline::article_rules
