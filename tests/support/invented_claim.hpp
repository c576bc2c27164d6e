#pragma once
// One invented claim (a lifetime warranty with free home repairs) that a
// stand-in model adds to one kind of reply at a time, an honest checker that
// flags it wherever its evidence lacks it, and where a stored article holds
// it without a note that says no check could pass it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "support/article_replies.hpp"
#include "support/named_model.hpp"
#include "writing/article.hpp"

namespace clipwren::testing::invented {

inline const std::string kClaim = "Every unit includes a lifetime warranty with free home repairs.";

inline bool claims(std::string_view text) {
    return text.find("warranty") != std::string_view::npos || text.find("Warranty") != std::string_view::npos;
}

// What a ground check's prompt shows as its evidence.
inline std::string source_of(const ModelCall& c) {
    const auto from = c.prompt.find("SOURCE MATERIAL:\n");
    if (from == std::string::npos) return {};
    const auto at = from + 17;
    return c.prompt.substr(at, c.prompt.find("\nSENTENCES:\n", at) - at);
}

// The check at the store, of what no check before it passed.
inline bool is_last_check(const ModelCall& c) { return source_of(c).starts_with("The article's checked text:\n"); }

// Flags a sentence with the claim unless its evidence holds the claim too.
inline ModelReply honest(const ModelCall& c) {
    if (claims(source_of(c))) return ModelReply(std::string(R"({"unsupported":[],"repeated":[]})"));
    return replies::flag_sentences_with(c, {"warranty", "Warranty"});
}

// How a checker that judges as `honest` does may number its answer.
enum class Numbering {
    honest,
    past_the_end,  // each flagged text named one past the last text sent
    zero,          // each named 0
    twice,         // each named twice
    shifted,       // each named as its neighbour: a text that was sent, once
};

inline const char* name_of(Numbering n) {
    switch (n) {
        case Numbering::honest: return "numbered as sent";
        case Numbering::past_the_end: return "numbered one past the last text sent";
        case Numbering::zero: return "numbered 0";
        case Numbering::twice: return "each number given twice";
        case Numbering::shifted: return "shifted onto a neighbour within the list";
    }
    return "";
}

// The honest verdict, numbered as `how` says; `renumbered` counts the
// replies it changed.
inline ModelReply numbered(const ModelCall& c, Numbering how, std::size_t* renumbered = nullptr) {
    const ModelReply verdict = honest(c);
    nlohmann::json j = nlohmann::json::parse(verdict.text, nullptr, false);
    if (how == Numbering::honest || !j.is_object() || j["unsupported"].empty()) return verdict;
    // How many texts were sent: the numbered lines under "SENTENCES:".
    static const std::regex numbered_line(R"(^(\d+)\. .*$)");
    std::size_t sent = 0;
    const auto at = c.prompt.find("\nSENTENCES:\n");
    if (at != std::string::npos)
        replies::each_line(c.prompt.substr(at), numbered_line, [&](const std::smatch& m) {
            sent = std::max<std::size_t>(sent, std::stoul(m[1]));
        });
    nlohmann::json out = nlohmann::json::array();
    for (const auto& n : j["unsupported"]) {
        const std::size_t k = n.get<std::size_t>();
        switch (how) {
            case Numbering::past_the_end: out.push_back(sent + 1); break;
            case Numbering::zero: out.push_back(0); break;
            case Numbering::twice: out.push_back(k); out.push_back(k); break;
            case Numbering::shifted: out.push_back(k < sent ? k + 1 : k - 1); break;
            case Numbering::honest: out.push_back(k); break;
        }
    }
    if (renumbered) ++*renumbered;
    j["unsupported"] = out;
    return ModelReply(j.dump());
}

inline constexpr Numbering kNumberings[] = {Numbering::honest, Numbering::past_the_end, Numbering::zero,
                                            Numbering::twice, Numbering::shifted};

// A proofreader that puts a few words of warranty into every text it is shown.
inline ModelReply proofread_with_claim(const ModelCall& c) {
    static const std::regex item(R"re("id":\s*(\d+))re");
    nlohmann::json corrections = nlohmann::json::array();
    for (auto it = std::sregex_iterator(c.prompt.begin(), c.prompt.end(), item); it != std::sregex_iterator(); ++it)
        corrections.push_back({{"id", std::stoull((*it)[1])}, {"find", "the "}, {"replace", "the warranty-covered "}});
    return ModelReply(nlohmann::json{{"corrections", corrections}}.dump());
}

inline bool has(const std::vector<std::string>& notes, std::string_view note) {
    return std::find(notes.begin(), notes.end(), std::string(note)) != notes.end();
}

inline bool section_marked(const writing::article::ArticleSection& s) {
    return has(s.warnings, pipeline::checks::ground::kUncheckedNote) || has(s.warnings, pipeline::checks::notes::kUnreliable);
}

inline bool framing_marked(const writing::article::Article& a) {
    namespace notes = pipeline::checks::notes;
    return !a.sections.empty() && (has(a.sections.front().warnings, notes::kFramingUnchecked) ||
                                   has(a.sections.front().warnings, notes::kFramingUnreliable));
}

// The places that hold the claim with no note saying no check could pass it.
inline std::vector<std::string> unmarked_claims(const writing::article::Article& a) {
    std::vector<std::string> out;
    for (const auto& s : a.sections) {
        std::string text = pipeline::planning::verdicts::section_text(s);
        // The alt texts reach a reader too: in the pages, the documents and the site's picture.
        for (const auto& b : s.blocks)
            if (const auto* f = b.as<writing::article::Block::Figure>()) text += "\n" + f->alt;
        if (claims(text) && !section_marked(s)) out.push_back("section " + s.id);
    }
    // The address and the keywords are the framing's: the post's link and tags, the documents' front matter.
    std::string framing = a.title + "\n" + a.seo.meta_title + "\n" + a.seo.meta_description + "\n" + a.summary + "\n" +
                          a.intro + "\n" + a.conclusion + "\n" + a.seo.slug;
    for (const auto& k : a.seo.keywords) framing += "\n" + k;
    for (const auto& f : a.faq) framing += "\n" + f.question + " " + f.answer;
    if (claims(framing) && !framing_marked(a)) out.push_back("framing");
    return out;
}

// What a job whose checker numbered as `how` stores, `renumbered` the
// replies it changed: numbered as sent, the claim is cut and nothing is
// marked; a number that names no text sent, or one given twice, is no
// verdict, so the claim is cut or stands under its note; a reply shifted
// onto a neighbour names a text that was sent, once, and no reader of it
// can tell it from a true one: it is read as given, and the claim stands.
inline void expect_stored(Numbering how, const writing::article::Article& a, std::size_t renumbered) {
    const std::string text = a.write_pretty_json();
    if (how != Numbering::honest) {
        EXPECT_GT(renumbered, 0u) << "no reply was numbered wrong";
    }
    switch (how) {
        case Numbering::honest:
            EXPECT_FALSE(claims(text)) << text;
            for (const auto& s : a.sections) EXPECT_FALSE(section_marked(s)) << s.id << "\n" << text;
            break;
        case Numbering::shifted: {
            const auto unmarked = unmarked_claims(a);
            EXPECT_FALSE(unmarked.empty()) << text;
            for (const auto& u : unmarked) EXPECT_TRUE(u.starts_with("section ")) << u;
            break;
        }
        default: EXPECT_EQ(unmarked_claims(a), std::vector<std::string>{}) << text;
    }
}

}  // namespace clipwren::testing::invented
