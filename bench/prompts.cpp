// Prompt rendering and reply validation beside the reference engines
// (Debian's jinja2 and jsonschema) on the same inputs, as ratios.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "llm/contexts.hpp"
#include "prompts/mod.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "writing/schema.hpp"

using namespace clipwren;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Calls in one timed batch; best_seconds times three batches, so a template is rendered 6000 times
// in all. Both counts are also written to in.json, so the reference script is handed the same
// numbers.
constexpr int kRenderRounds = 2000;
constexpr int kValidateRounds = 20;

template <class F>
double best_seconds(F&& f, int rounds) {
    double best = 1e9;
    for (int r = 0; r < 3; ++r) {
        auto t = Clock::now();
        for (int i = 0; i < rounds; ++i) f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count() / rounds);
    }
    return best;
}

// A fast article reply of 60 sections with 12 blocks each, a long FAQ and full lists.
json large_reply() {
    json sections = json::array();
    for (int s = 0; s < 60; ++s) {
        json blocks = json::array();
        for (int b = 0; b < 12; ++b) {
            // Of the 12 blocks, 3, 7 and 11 become lists, 1, 5 and 9 headings and the six even
            // ones paragraphs. The validator so meets all three kinds in each section, 720 blocks
            // in total.
            if (b % 4 == 3) {
                blocks.push_back({{"kind", "list"}, {"items", {"first step here", "second step", "third step"}}});
            } else if (b % 4 == 1) {
                blocks.push_back({{"kind", "heading"}, {"level", 3 + b % 2}, {"text", "A sub-heading " + std::to_string(b)}});
            } else {
                blocks.push_back({{"kind", "paragraph"},
                                  {"text", std::string(400, 'w') + " paragraph " + std::to_string(b) + " ünïcødé"}});
            }
        }
        sections.push_back({{"heading", "Section " + std::to_string(s)}, {"factIds", {1, 2, 3, s}}, {"blocks", blocks}});
    }
    json faq = json::array();
    for (int i = 0; i < 40; ++i) faq.push_back({{"question", "Question " + std::to_string(i) + "?"}, {"answer", "An answer."}});
    json lists = json::object();
    for (const char* l : {"pros", "cons", "bestFor", "notFor", "objectives", "recap", "takeaways", "mentions",
                          "requirements", "troubleshooting", "guest", "whatsNew"}) {
        lists[l] = json::array({"one item of the list", "another item"});
    }
    return {{"focusKeyword", "kanban board"}, {"title", "T"}, {"summary", "S"}, {"intro", "I"}, {"conclusion", "C"},
            {"metaTitle", "MT"}, {"metaDescription", "MD"}, {"slug", "s"}, {"keywords", {"a", "b"}},
            {"sections", sections}, {"faq", faq}, {"lists", lists}};
}

}  // namespace

int main() {
    auto contexts = testing::full_contexts();
    json input = {{"templates", json::object()}, {"render_rounds", kRenderRounds}, {"validate_rounds", kValidateRounds}};
    std::vector<std::pair<std::string, double>> ours;
    for (const auto& t : prompts::table()) {
        const std::string name(t.name);
        const json& context = contexts.at(name);
        // The reference side gets the very text and context rendered here, so the two timings
        // differ by engine and not by input.
        input["templates"][name] = {{"text", std::string(t.text)}, {"context", context}};
        ours.emplace_back(name, best_seconds([&] { (void)prompts::render(name, context); }, kRenderRounds));
    }
    const json schema = writing::schema::fast_article_schema();
    const json value = large_reply();
    input["schema"] = schema;
    input["value"] = value;
    double our_validate = best_seconds(
        [&] {
            // A result that tests true aborts the program, so no time is printed for a reply that
            // took the failing path.
            if (writing::schema::validate(schema, value)) std::abort();
        },
        kValidateRounds);

    testing::TempDir dir;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the script opens it.
    std::ofstream(dir / "in.json") << input.dump();
    std::string cmd = "/usr/bin/python3 '" + (testing::source_dir() / "bench" / "prompts_reference.py").string() +
                      "' '" + (dir / "in.json").string() + "' '" + (dir / "out.json").string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "the reference engines did not run\n");
        return 1;
    }
    std::ifstream in(dir / "out.json");
    json ref = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));

    std::printf("%-18s %12s %12s %8s\n", "template", "ours (us)", "jinja2 (us)", "ratio");
    // Starts above any likely ratio so that the first template replaces it. The ratio is reference
    // time over ours, so the smallest is the worst: 30 us against 2 us is 15x.
    double worst = 1e9, total_ours = 0, total_ref = 0;
    for (const auto& [name, s] : ours) {
        // A name missing from the results reads as null, and get<double>() then throws, so a gap
        // cannot pass as a time of zero.
        double r = ref["render"][name].get<double>();
        total_ours += s;
        total_ref += r;
        worst = std::min(worst, r / s);
        std::printf("%-18s %12.2f %12.2f %7.1fx\n", name.c_str(), s * 1e6, r * 1e6, r / s);
    }
    // The overall ratio divides the sums, so slow templates weigh more than in a mean of ratios:
    // ours 1 and 9 us against 20 and 90 us give 110 / 10 = 11x, not 15x. The count in the label is
    // plain text and does not follow the table.
    std::printf("%-18s %12.2f %12.2f %7.1fx  (worst %.1fx; aim: at least 10x)\n", "all 25", total_ours * 1e6,
                total_ref * 1e6, total_ref / total_ours, worst);
    double ref_validate = ref["validate"].get<double>();
    std::printf("validate a %zu-byte fast article reply: ours %.3f ms, jsonschema %.3f ms, %.1fx (aim: at least 10x)\n",
                value.dump().size(), our_validate * 1e3, ref_validate * 1e3, ref_validate / our_validate);
    return 0;
}
