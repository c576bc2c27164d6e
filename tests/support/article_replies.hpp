#pragma once
// Good replies of our own making for the fast writer's model calls, built
// from what each prompt shows, for the NamedModel stand-in: the facts are the
// transcript lines it was shown, the article is written from the numbered
// facts, and the checks find nothing to remove.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/named_model.hpp"

namespace clipwren::testing::replies {

// The kind a line of our made-up videos states.
inline std::string kind_of(const std::string& line) {
    if (line.find("costs") != std::string::npos) return "price";
    if (line.find("stop at") != std::string::npos || line.find("cannot") != std::string::npos) return "limitation";
    return "fact";
}

struct Line {
    std::int64_t ms = 0;
    std::string text;
};

// Calls `take` with the match of every whole line of `text` that `pattern` matches.
template <class Take>
void each_line(const std::string& text, const std::regex& pattern, Take take) {
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (std::regex_match(l, m, pattern)) take(m);
    }
}

// "[12000] text" lines of the transcript a facts prompt shows.
inline std::vector<Line> transcript_lines(const std::string& prompt) {
    static const std::regex line(R"(^\[(\d+)\] (.+)$)");
    std::vector<Line> out;
    each_line(prompt, line, [&](const std::smatch& m) { out.push_back({std::stoll(m[1]), m[2]}); });
    return out;
}

// Every `every`-th line of five words or more (of `least_spaces` + 1 for a
// script that writes no spaces) as a fact, its evidence the line itself;
// nothing more when the prompt shows what was already found.
inline ModelReply facts_of_lines(const ModelCall& call, std::size_t every, std::ptrdiff_t least_spaces = 4) {
    nlohmann::json list = nlohmann::json::array();
    if (call.prompt.find("Already found:") != std::string::npos) return nlohmann::json{{"verdicts", list}}.dump();
    std::size_t n = 0;
    for (const auto& l : transcript_lines(call.prompt)) {
        if (std::count(l.text.begin(), l.text.end(), ' ') < least_spaces || n++ % every != 0) continue;
        std::string statement = l.text;
        while (!statement.empty() && (statement.back() == '.' || statement.back() == ' ')) statement.pop_back();
        list.push_back({{"kind", kind_of(statement)},
                        {"statement", statement},
                        {"evidence", statement},
                        {"timestampMs", l.ms}});
    }
    return nlohmann::json{{"verdicts", list}}.dump();
}

inline ModelReply facts(const ModelCall& call) { return facts_of_lines(call, 1); }

struct Fact {
    std::int64_t id = 0;
    std::string kind;
    std::string statement;
};

// The numbered facts a fast article prompt shows: "[3] 00:07 (price) ...".
inline std::vector<Fact> shown_facts(const std::string& prompt) {
    static const std::regex row(R"(^\[(\d+)\] \d+:\d\d \(([a-z]+)\) (.+)$)");
    std::vector<Fact> out;
    each_line(prompt, row, [&](const std::smatch& m) { out.push_back({std::stoll(m[1]), m[2], m[3]}); });
    return out;
}

inline std::string after(const std::string& text, const std::string& label) {
    auto at = text.find(label);
    if (at == std::string::npos) return {};
    auto end = text.find('\n', at);
    return text.substr(at + label.size(), end == std::string::npos ? std::string::npos : end - at - label.size());
}

inline nlohmann::json empty_lists() {
    nlohmann::json l = nlohmann::json::object();
    for (const char* k : {"pros", "cons", "bestFor", "notFor", "objectives", "recap", "takeaways", "mentions",
                          "requirements", "troubleshooting", "guest", "whatsNew"})
        l[k] = nlohmann::json::array();
    return l;
}

// An article that says the facts and nothing else: the least (or the most)
// number of sections the prompt asks for, the facts shared out between them
// in order, each section paragraphs of four of its facts' statements.
inline nlohmann::json article(const ModelCall& call, bool most_sections = false) {
    const auto facts = shown_facts(call.prompt);
    std::size_t sections = 2;
    static const std::regex range(R"(\"sections\": between (\d+) and (\d+))");
    std::smatch m;
    if (std::regex_search(call.prompt, m, range))
        sections = std::max<std::size_t>(2, std::stoul(most_sections ? m[2] : m[1]));
    sections = std::min(sections, std::max<std::size_t>(1, facts.size()));
    const std::string title = after(call.prompt, "Video title: ");
    auto sentence = [](const std::string& s) { return s + "."; };
    // Reworded, as the writer must: a sentence copied from the speech is taken out.
    auto retold = [](const std::string& s) {
        std::string t = s;
        if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) t[0] += 'a' - 'A';
        return "According to the video, " + t + ".";
    };
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t k = 0; k < sections; ++k) {
        const std::size_t from = k * facts.size() / sections, to = (k + 1) * facts.size() / sections;
        std::vector<std::int64_t> ids;
        nlohmann::json blocks = nlohmann::json::array();
        std::string text;
        for (std::size_t i = from; i < to; ++i) {
            ids.push_back(facts[i].id);
            text += (text.empty() ? "" : " ") + retold(facts[i].statement);
            if ((i - from) % 4 == 3 || i + 1 == to) {
                blocks.push_back({{"kind", "paragraph"}, {"text", text}});
                text.clear();
            }
        }
        if (blocks.empty()) blocks.push_back({{"kind", "paragraph"}, {"text", ""}});
        std::string heading = "Overview";
        if (from < to) {
            std::istringstream words(facts[from].statement);
            std::string w, first;
            for (int n = 0; n < 4 && words >> w; ++n) first += (n ? " " : "") + w;
            heading = "On " + first;
        }
        list.push_back({{"heading", heading},
                        {"factIds", ids},
                        {"blocks", blocks}});
    }
    auto fact = [&](std::size_t i) { return facts.empty() ? std::string() : sentence(facts[i % facts.size()].statement); };
    nlohmann::json faq = nlohmann::json::array();
    for (std::size_t i = 0; i < std::min<std::size_t>(4, facts.size()); ++i)
        faq.push_back({{"question", "What does the video say about point " + std::to_string(i + 1) + "?"},
                       {"answer", fact(i)}});
    return {{"focusKeyword", "timeline editor"},
            {"title", title.empty() ? "A video in facts" : "Notes on " + title},
            {"summary", "What the video says, in its own order."},
            {"intro", "Each part below keeps to what the video states."},
            {"conclusion", "That is everything the video covers."},
            {"metaTitle", title},
            {"metaDescription", fact(0)},
            {"slug", ""},
            {"keywords", {"timeline editor"}},
            {"sections", list},
            {"faq", faq},
            {"lists", empty_lists()}};
}

// A sentence check's answer: the numbers of the sentences its prompt lists
// that hold one of the words.
inline ModelReply flag_sentences_with(const ModelCall& call, const std::vector<std::string>& words) {
    static const std::regex numbered(R"(^(\d+)\. (.+)$)");
    nlohmann::json flagged = nlohmann::json::array();
    // Only the numbered list sent to be judged: the source and earlier text may hold numbered lines of their own.
    const auto at = call.prompt.find("\nSENTENCES:\n");
    const std::string sent = at == std::string::npos ? call.prompt : call.prompt.substr(at);
    each_line(sent, numbered, [&](const std::smatch& m) {
        const std::string sentence = m[2];
        if (std::any_of(words.begin(), words.end(), [&](const auto& w) { return sentence.find(w) != std::string::npos; }))
            flagged.push_back(std::stoi(m[1]));
    });
    return nlohmann::json{{"unsupported", flagged}, {"repeated", nlohmann::json::array()}}.dump();
}

// A described screenshot worth showing.
inline ModelReply frame(const ModelCall& call) {
    static const char* captions[] = {"The timeline with two clips side by side",
                                     "The export dialog listing every plan and its price",
                                     "A music track under the spoken parts of a film",
                                     "The ruler with its markers at each beat"};
    return nlohmann::json{{"caption", captions[call.nth % 4]},
                          {"frame_type", "screen_recording"},
                          {"visible_text", ""},
                          {"usefulness", 0.9}}
        .dump();
}

// The good answers of every call a fast job makes.
inline void answer_well(NamedModel& model) {
    model.on("facts", facts);
    model.always("picks", R"({"picks":[]})");
    model.on("fast_article", [](const ModelCall& c) { return ModelReply(article(c).dump()); });
    model.always("grounding", R"({"unsupported":[],"repeated":[]})");
    model.always("faq", R"({"faq":[]})");
    model.always("proofread", R"({"corrections":[]})");
    model.on("frame", frame);
    model.always("prices", R"({"prices":[]})");
}

}  // namespace clipwren::testing::replies
