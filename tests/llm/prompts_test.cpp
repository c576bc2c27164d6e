// The prompt library: every template renders, strictly, exactly as Debian's
// jinja2 renders it under the same settings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/contexts.hpp"
#include "llm/oracle.hpp"
#include "prompts/mod.hpp"

namespace clipwren::testing {
namespace {

using nlohmann::json;

// Compares names and order together, so a template that is added, removed or moved needs the same
// change here.
TEST(Prompts, TheTableInItsOrder) {
    std::vector<std::string> names;
    for (const auto& t : prompts::table()) names.emplace_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "system", "frame_describe", "frame_locate", "topics_window", "topics_reduce", "outline",
                         "frame_pick", "write_section", "intro_conclusion", "repair", "ground_check", "quote_check",
                         "keyword_translate", "transcript_fix", "review_section", "audit_framing", "verdicts",
                         "cohere_section", "extras", "price_read", "proofread", "faq", "facts", "pick_lines",
                         "fast_article"}));
}

// Takes one variable at a time out of a full context and expects the render to fail. This also
// keeps the contexts tight: a variable that its template did not use would render without trouble
// and fail the test.
TEST(Prompts, EveryVariableIsRequired) {
    for (const auto& [name, context] : full_contexts()) {
        auto full = prompts::render(name, context);
        ASSERT_TRUE(full.ok()) << name << ": " << full.error();
        EXPECT_FALSE(full.value().empty());
        for (auto it = context.begin(); it != context.end(); ++it) {
            // A copy, because erasing from the context itself would invalidate the iterator of
            // this loop.
            json less = context;
            less.erase(it.key());
            auto r = prompts::render(name, less);
            ASSERT_FALSE(r.ok()) << name << " rendered without " << it.key();
            EXPECT_TRUE(r.error().starts_with("prompt '" + name + "': ")) << r.error();
            // The message has to name the variable, or a missing one would be hard to find in a
            // long template.
            EXPECT_NE(r.error().find(it.key()), std::string::npos) << r.error();
        }
    }
    // A field that one element of a list lacks fails as well, also when only tested.
    json pick = full_contexts()["frame_pick"];
    // Only the second frame loses the field, so the render gets through the first one and fails
    // inside the loop.
    pick["frames"][1].erase("visible_text");
    EXPECT_FALSE(prompts::render("frame_pick", pick).ok());
    // A value of the wrong kind.
    json repair = {{"reasons", 5}};
    // The template loops over the reasons, and a number cannot be looped over; the error still
    // names the prompt.
    EXPECT_TRUE(prompts::render("repair", repair).error().starts_with("prompt 'repair': "));
    EXPECT_FALSE(prompts::render("no_such_template", json::object()).ok());
    // This template has no variables, so an empty context is complete.
    EXPECT_TRUE(prompts::render("frame_describe", json::object()).ok());
}

// The whole text is fixed here because the JsonCall tests look for its heading and its "- " lines
// in the repair turn.
TEST(Prompts, TheRepairPrompt) {
    EXPECT_EQ(prompts::render("repair", {{"reasons", {"one", "two"}}}).value(),
              "Your previous answer had problems:\n- one\n- two\nAnswer again with corrected JSON that fixes these "
              "problems and still follows all the original instructions.");
}

TEST(Prompts, VideoTextIsPrintedNotRun) {
    json c = full_contexts()["quote_check"];
    // A print tag, a block and a comment, as a transcript might contain them. A value is put into
    // the output and not parsed again, so all three come out letter for letter.
    c["text"] = "{{ heading }} {% if x %}y{% endif %} {# z #}";
    auto r = prompts::render("quote_check", c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r.value().find("\"{{ heading }} {% if x %}y{% endif %} {# z #}\""), std::string::npos);
    // White space at the ends of values never reaches the ends of the prompt.
    json t = {{"terms", " \n"}, {"text", "x\u3000\n "}};
    // Both values carry white space, one of them an ideographic space that a plain ASCII trim
    // would leave.
    auto fix = prompts::render("transcript_fix", t);
    ASSERT_TRUE(fix.ok());
    EXPECT_FALSE(fix.value().starts_with(" "));
}

// (template, variable, value, phrase, whether the phrase is there)
struct Toggle {
    std::string name;
    std::string variable;
    // Kept as json because a toggle may be a boolean, a string or a list.
    json value;
    std::string phrase;
    bool present;
};

// Starts from the full context, changes one variable and looks for one phrase. A row that expects
// absence also passes when its phrase is misspelt, so such a phrase must be copied exactly from
// the template.
TEST(Prompts, ToggledParts) {
    // The content type "anything" gives the same text as "seo", so an unknown type falls back to
    // it. The frame_pick row ends its phrase with a line break to show that nothing follows the
    // caption when there is no visible text.
    const std::vector<Toggle> table = {
        {"system", "brand_voice", "", "Brand voice:", false},
        {"system", "brand_voice", "Warm.", "Brand voice:", true},
        {"system", "extra_instructions", "", "The writer's instructions:", false},
        {"system", "translating", false, "write no quote blocks", false},
        {"system", "first_person", false, "first person singular", false},
        {"system", "content_type", "howto", "Content type: a how-to guide", true},
        {"system", "content_type", "seo", "one search phrase", true},
        {"system", "content_type", "anything", "one search phrase", true},
        {"system", "format", "bullets", "bullet-point notes", true},
        {"system", "style", "opinion", "Writing style: the speaker's stance", true},
        {"frame_locate", "hide_faces", false, "Always hide:", false},
        {"frame_locate", "extra", "", "Also hide", false},
        {"topics_window", "chapters", json::array(), "chapters, as hints", false},
        {"outline", "content_type", "seo", "Plan a blog article", true},
        {"outline", "content_type", "seo", "For a ", false},
        {"outline", "given_keyword", "", "the 2 to 5 word phrase a searcher would type", true},
        {"outline", "given_keyword", "", "article written in", false},
        {"frame_pick", "frames", json::array({{{"id", "f1"}, {"timestamp_ms", 1}, {"usefulness", 0.25}, {"caption", "C."}, {"visible_text", ""}}}),
         "- id f1 at 1 ms, usefulness 0.25: C.\n", true},
        {"write_section", "previous", "", "The previous section covered", false},
        {"write_section", "frames", json::array(), "No frames exist for this section", true},
        {"write_section", "frames", json::array(), "Use every frame listed", false},
        {"write_section", "verdicts", json::array(), "Points this section must report", false},
        {"write_section", "elsewhere", json::array(), "belong to other sections", false},
        {"write_section", "screen_text", "", "spelling authority", false},
        {"intro_conclusion", "content_type", "listicle", "This is a list article with 2 sections.", true},
        {"intro_conclusion", "content_type", "seo", "This is", false},
        {"ground_check", "framing", true, "\"repeated\" always stays empty", true},
        {"ground_check", "framing", true, "Second task", false},
        {"ground_check", "earlier", "", "EARLIER SECTIONS:", false},
        {"ground_check", "brief", "", "writer's instructions", false},
        {"review_section", "figures", json::array(), "do not add a figure block", true},
        {"review_section", "findings", json::array(), "A checker found", false},
        {"audit_framing", "faq", json::array(), "FAQ question:", false},
        {"audit_framing", "content_type", "seo", "This is a review", false},
        {"verdicts", "found", json::array(), "Already found:", false},
        {"facts", "found", json::array(), "Already found:", false},
        {"cohere_section", "facts", json::array(), "The points this section reports", false},
        {"cohere_section", "figures", "", "Add no figure block.", true},
        {"extras", "content_type", "podcast", "\"mentions\": the books", true},
        {"extras", "content_type", "seo", "\"mentions\": the books", false},
        {"extras", "content_type", "seo", "3 to 5 points for a skimming reader", true},
        {"extras", "points", json::array(), "The points of the video:", false},
        {"faq", "existing", json::array(), "These questions are already in the FAQ, so ask others:", false},
        {"faq", "existing", json::array({"Is it free?"}), "These questions are already in the FAQ, so ask others:\n- Is it free?", true},
        {"pick_lines", "found", json::array(), "already covered", false},
        {"fast_article", "content_type", "seo", "For a ", false},
        {"fast_article", "given_keyword", "", "without translation", false},
        {"fast_article", "given_keyword", "kw", "use the writer's phrase \"kw\" exactly", true},
    };
    auto contexts = full_contexts();
    for (const auto& t : table) {
        // A fresh copy for each row, so one toggle does not carry over into the next.
        json c = contexts.at(t.name);
        c[t.variable] = t.value;
        auto r = prompts::render(t.name, c);
        ASSERT_TRUE(r.ok()) << t.name << ": " << r.error();
        // Compares found with expected, so one line covers both the present and the absent
        // phrases.
        EXPECT_EQ(r.value().find(t.phrase) != std::string::npos, t.present)
            << t.name << " with " << t.variable << " = " << t.value.dump() << ": " << t.phrase << "\n" << r.value();
    }
}

// Every template with its full context and variations, and the engine's own
// rules on small templates, rendered by both engines.
TEST(Prompts, MatchTheReferenceEngine) {
    // Holds the library's templates and the small ones under their names. Both engines get their
    // text from here and so render the same source.
    json templates = json::object();
    for (const auto& t : prompts::table()) templates[std::string(t.name)] = std::string(t.text);
    // Each small template isolates a rule: how numbers are printed, which white space around tags
    // is removed, the length filter, loop counters, what counts as true, and missing names.
    const std::map<std::string, std::string> small = {
        {"numbers", "{{ a }} {{ b }} {{ c }} {{ d }} {{ e }} {{ f }} {{ g }} {{ h }}"},
        {"blocks", "  {% if a %}\n  x\n  {% else %}\ty\n{% endif %}\n{% for i in l %}{{ loop.index }}={{ i }}\n{% endfor %}end\n"},
        {"inline", "a {% if not b %}B{% endif %} {{ l | length }} {% if s == \"x\" %}X{% elif s == \"y\" %}Y{% endif %}\n\n"},
        {"nested", "{% for o in l %}\n  {% for i in o.parts %}\n{{ loop.index }}.{{ i }}\n  {% endfor %}\n{% endfor %}"},
        {"truth", "{% if a %}1{% endif %}{% if b %}2{% endif %}{% if c %}3{% endif %}{% if d %}4{% endif %}{% if e %}5{% endif %}"},
        {"undefined_in_if", "{% if missing %}x{% endif %}"},
        {"undefined_field", "{% for o in l %}{{ o.nope }}{% endfor %}"},
    };
    for (const auto& [n, text] : small) templates[n] = text;

    json cases = json::array();
    // The case keeps the template's name rather than its text; both sides look it up in templates.
    auto add = [&](const std::string& name, json context) {
        cases.push_back({{"template", name}, {"context", std::move(context)}});
    };
    auto contexts = full_contexts();
    for (const auto& [name, context] : contexts) {
        add(name, context);
        // Every tested value switched off: falses and empties.
        json off = context;
        for (auto it = off.begin(); it != off.end(); ++it) {
            // A boolean is flipped, so one that is false in the full context is switched on here.
            if (it->is_boolean()) *it = !it->get<bool>();
            if (it->is_array() && name != "repair" && name != "sentences") *it = json::array();
            // These three choose between texts rather than switch one on or off; the two loops
            // below go through their values instead.
            if (it->is_string() && it.key() != "content_type" && it.key() != "style" && it.key() != "format") *it = "";
        }
        add(name, off);
    }
    for (const char* name : {"system", "outline", "intro_conclusion", "audit_framing", "extras", "fast_article"}) {
        // The last type, "x", is unknown to the templates and exercises their fallback branch.
        for (const char* type : {"seo", "review", "course", "howto", "listicle", "interview", "news", "podcast", "x"}) {
            json c = contexts[name];
            c["content_type"] = type;
            add(name, c);
        }
    }
    // Twelve cases, with the four styles crossed with the three formats, because both go into the
    // same prompt.
    for (const char* style : {"tutorial", "summary", "opinion", "listicle"}) {
        for (const char* format : {"long_form", "summary", "bullets"}) {
            json c = contexts["system"];
            c["style"] = style;
            c["format"] = format;
            c["first_person"] = false;
            add("system", c);
        }
    }
    // Python prints 1.0 with its decimal, 1e-5 as 1e-05 and 1e16 as 1e+16, and the engine has to
    // match that. The value of h looks like a tag and must be printed as text.
    add("numbers", {{"a", 1.0}, {"b", 0.5}, {"c", 1e-5}, {"d", 1e16}, {"e", 123456.789}, {"f", -2}, {"g", 0.1}, {"h", "{{ a }}"}});
    add("blocks", {{"a", true}, {"l", {"p", "q"}}});
    add("blocks", {{"a", false}, {"l", json::array()}});
    add("inline", {{"b", false}, {"l", {1, 2, 3}}, {"s", "y"}});
    // "héé" has three characters in five bytes; Python's length is 3, so counting bytes would
    // differ. The 0 for b counts as false, so "not b" holds.
    add("inline", {{"b", 0}, {"l", "héé"}, {"s", "x"}});
    // The inner counter starts again for the second outer item: 1.a, 2.b, then 1.c.
    add("nested", {{"l", {{{"parts", {"a", "b"}}}, {{"parts", {"c"}}}}}});
    // Zero, 0.0, an empty object and null are false, while a string of one space is true, so the
    // output is 4.
    add("truth", {{"a", 0}, {"b", 0.0}, {"c", json::object()}, {"d", " "}, {"e", nullptr}});
    // These last cases are about refusals: a missing name or field has to fail here wherever it
    // fails in the reference.
    add("undefined_in_if", json::object());
    add("undefined_field", {{"l", {{{"yes", 1}}}}});
    json pick = contexts["frame_pick"];
    pick["frames"][0].erase("visible_text");
    add("frame_pick", pick);

    // All cases go over in one run, since each run starts a Python process.
    json reference = run_oracle("jinja_oracle.py", {{"templates", templates}, {"cases", cases}});
    // The results carry no names and are matched to the cases by position, so the counts must
    // agree first.
    ASSERT_EQ(reference.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = cases[i]["template"];
        // Renders from the text, as the small templates are not in the library's table.
        auto ours = prompts::render_source(templates[name].get<std::string>(), cases[i]["context"]);
        // Whether a render succeeds is compared first. If the engines disagree there, the test
        // stops, because there would be no two texts to compare.
        ASSERT_EQ(ours.ok(), reference[i]["ok"].get<bool>())
            << name << " " << cases[i]["context"].dump() << "\nreference: " << reference[i]["text"]
            << "\nours: " << (ours.ok() ? ours.value() : ours.error());
        // When both refuse, that is agreement enough; the wording of the two errors is not
        // compared.
        if (ours.ok()) {
            EXPECT_EQ(ours.value(), reference[i]["text"].get<std::string>()) << name << " " << cases[i]["context"].dump();
        }
    }
}

TEST(Prompts, EngineRefusesWhatItDoesNotKnow) {
    // Unclosed and stray tags, a loop without a list and an elif after else are errors in Jinja
    // too. The upper filter, set and the {%- form are valid there but outside what this engine
    // supports, so it refuses them instead of printing something different.
    for (const char* bad : {"{% if a %}x", "{% for a in %}{% endfor %}", "{{ a | upper }}", "{% set a = 1 %}",
                            "{% endif %}", "{{ a", "{%- if a %}{% endif %}", "{% if a %}{% else %}{% elif b %}{% endif %}"}) {
        EXPECT_FALSE(prompts::render_source(bad, json::object()).ok()) << bad;
    }
    prompts::check_templates();  // all 25 parse
}

}  // namespace
}  // namespace clipwren::testing
