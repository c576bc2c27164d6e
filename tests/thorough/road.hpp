/*
 * Canned replies for a three-part video, and a fixture that runs a job on them. A test builds a
 * Road, calls answer_well(), replaces single replies as it needs, makes a job with job(), may
 * still change its files, then calls finish() and reads the result with article_of(). The replies
 * find their part by the heading in the prompt, so the outline and the section answers have to
 * share the same heading texts. The script pointer is shared state read by the answers,
 * answer_well() and job(), so a Following has to live from before answer_well() until the job has
 * ended.
 */
#pragma once
// A thorough job from its topics to a stored article through the real worker
// and stage dispatcher, every model call answered by the name of the reply it
// asks for by a loopback stand-in of an OpenAI-compatible provider. The
// stages before planning are marked done with their files in place, as a
// resumed job has them. The answers are good ones of our own making.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ai/config.hpp"
#include "ai/fakes.hpp"
#include "ai/router.hpp"
#include "db/mod.hpp"
#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "jobs/worker.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "support/article_replies.hpp"
#include "support/named_model.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "writing/article.hpp"

namespace clipwren::testing::road {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// What the video says, ten seconds a line, and the three parts the outline makes of it.
struct Part {
    std::string heading;
    // The spoken lines are timed from start_ms alone; end_ms goes to the outline and, for the last
    // part, to the video's length. Keep them in step: three lines from 30000 run to 60000.
    std::int64_t start_ms, end_ms;
    // At least one line is needed, because answer_well() takes spoken[0] as the part's key point
    // in the outline.
    std::vector<std::string> spoken;
    // What the writer, the reviewer and the editor answer for the part.
    std::string written, reviewed_lead, reviewed_rest, edited_rest;
};

// A video in another language: its parts, and the article's title the
// framing gives. The planning finds no price or limit in it, and the extras
// list nothing.
struct Script {
    std::string language;
    // At least two parts are needed: framing() takes the intro from parts[1] and the conclusion
    // from the last one.
    std::vector<Part> parts;
    std::string title;
};

// The script the answers follow; none: the English video below.
inline const Script*& script() {
    // A static local of an inline function is one object for the whole program, so every source
    // file that includes this header sees the same script.
    static const Script* s = nullptr;
    return s;
}

// Follows a script while it lives.
struct Following {
    // Only the address is kept, so the script has to outlive this object.
    explicit Following(const Script& s) { script() = &s; }
    // Goes back to no script at all, not to an earlier one, so two of these should not be nested.
    ~Following() { script() = nullptr; }
    // A copy would clear the pointer when it is destroyed, while the original still counts on it.
    Following(const Following&) = delete;
    Following& operator=(const Following&) = delete;
};

// The parts of the script being followed, or else the English ones. In the English parts only
// reviewed_rest holds the word "Moreover"; tests tell a reviewed version from a written or edited
// one by it, so keep it out of the other texts.
inline const std::vector<Part>& parts() {
    if (script()) return script()->parts;
    // The order of the spoken lines carries meaning elsewhere. The price is the second line of the
    // part from 60000, so it starts at 70000, and the 4K limit follows at 80000; verdicts() names
    // both times. The "trim toll" line starts at 40000, the time of the one frame that shows "Trim
    // Tool".
    static const std::vector<Part> all = {
        {"Load clips into the timeline",
         0,
         30000,
         {"First we open the Clipwren timeline editor and look at the media library on the left.",
          "Every clip you import lands in the library with its length written under the thumbnail.",
          "Dragging a clip from the library onto the timeline places it after the last one."},
         "Begin inside the media library, which sits beside the timeline and lists each imported recording with "
         "its running length beneath a small preview. Pulling any recording across onto the track appends it "
         "behind whatever already occupies the sequence, so assembling a rough cut needs nothing more than a "
         "handful of drags from that panel.",
         "Begin inside the media library, which sits beside the timeline and lists each imported recording with "
         "its running length beneath a small preview.",
         "Moreover, a rough cut is quick: pulling any recording across onto the track appends it behind whatever "
         "already occupies the sequence, so assembling one needs nothing more than a handful of drags.",
         "Assembling a rough cut is quick: pulling any recording across onto the track appends it behind whatever "
         "already occupies the sequence, so building one needs nothing more than a handful of drags."},
        {"Trim clips with the edge handles",
         30000,
         60000,
         {"To trim a clip you grab its left or right edge and drag it towards the middle.",
          "The trim toll snaps to the playhead so cuts land exactly where you stopped playback.",
          "Undo brings back anything you trimmed by mistake, even after saving the project."},
         "Shortening material happens right on the track: catch either boundary of an item and pull it inward "
         "until the unwanted footage disappears. Because the boundary locks onto the playback cursor, edits fall "
         "precisely where viewing paused, and an accidental cut can always be reversed later, even once the "
         "project has been stored.",
         "Shortening material happens right on the track: catch either boundary of an item and pull it inward "
         "until the unwanted footage disappears.",
         "Moreover, the precision comes from snapping: the boundary locks onto the playback cursor, edits fall where viewing "
         "paused, and an accidental cut can always be reversed later, even once the project has been stored.",
         "Precision comes from snapping: the boundary locks onto the playback cursor, edits fall where viewing "
         "paused, and an accidental cut can always be reversed later, even once the project has been stored."},
        {"Export the finished edit",
         60000,
         90000,
         {"When the edit is done you press export and choose a resolution for the file.",
          "The Pro plan costs 12 dollars a month and removes the watermark from exports.",
          "Exports stop at 4K resolution on every plan, so there is no 8K output yet."},
         "Finishing means pressing the export control and picking an output size for the rendered movie. Paying "
         "subscribers on the Pro tier, billed at 12 dollars monthly, receive files without the overlay mark, while "
         "every tier tops out at 4K, with higher resolutions still absent from the menu of sizes.",
         "Finishing means pressing the export control and picking an output size for the rendered movie, then "
         "letting the program write the result out while the timeline stays open for the next project.",
         "Moreover, the Pro tier costs 12 dollars monthly and removes the overlay mark, while every tier tops out at 4K, with "
         "higher resolutions still absent from the menu of sizes.",
         "The Pro tier costs 12 dollars monthly and removes the overlay mark, while every tier tops out at 4K, "
         "with higher resolutions still absent from the menu of sizes."},
    };
    return all;
}

// Looks for the part's heading inside the given one, so a heading that gained words before or
// after it still finds its part. The first match wins, so no part's heading should contain that of
// an earlier part.
inline const Part* part_named(const std::string& heading) {
    for (const auto& p : parts())
        if (heading.find(p.heading) != std::string::npos) return &p;
    // Also the result for an empty heading, which is what line_after() gives when the prompt lacks
    // the label; section() turns it into an error reply.
    return nullptr;
}

inline std::string line_after(const std::string& text, const std::string& label) {
    auto at = text.find(label);
    if (at == std::string::npos) return {};
    at += label.size();
    // Without a further line break find() gives npos, and the huge count that results is cut by
    // substr() to the rest of the text.
    return text.substr(at, text.find('\n', at) - at);
}

// Starts from an explicit array, so that no texts give [] and not null.
inline Json paragraphs(std::initializer_list<std::string> texts) {
    Json blocks = Json::array();
    for (const auto& t : texts) blocks.push_back({{"kind", "paragraph"}, {"text", t}});
    return blocks;
}

// The one answer of a "section" call: written, reviewed or edited, by the prompt.
inline ModelReply section(const ModelCall& call) {
    const std::string& p = call.prompt;
    if (p.find("Write one section") != std::string::npos) {
        const Part* part = part_named(line_after(p, "Planned heading (you may improve it): "));
        // A 500 makes a changed heading or prompt label show up as a failed call, not as the text
        // of a wrong part.
        if (!part) return ModelReply::error(500, "unknown section");
        return Json{{"heading", part->heading}, {"blocks", paragraphs({part->written})}, {"quote", nullptr}}.dump();
    }
    // From here on the prompt is a review or an edit, and both name the section under this label.
    const Part* part = part_named(line_after(p, "Heading: "));
    if (!part) return ModelReply::error(500, "unknown section");
    if (p.find("You are the final reviewer") != std::string::npos)
        return Json{{"heading", part->heading},
                    {"blocks", paragraphs({part->reviewed_lead, part->reviewed_rest})},
                    {"quote", nullptr}}
            .dump();
    // Whatever is neither a writing nor a review prompt counts as the edit. It keeps the
    // reviewer's first paragraph and changes just the second, so an edited article differs from a
    // reviewed one only there.
    return Json{{"heading", part->heading},
                {"blocks", paragraphs({part->reviewed_lead, part->edited_rest})},
                {"quote", nullptr}}
        .dump();
}

// The same, with a screenshot the section is offered under `caption`, the writer's own words.
inline ModelReply section_with_figure(const ModelCall& call, const std::string& caption) {
    // Wraps the plain answer, so the written, reviewed and edited versions all get the figure when
    // their prompt offers a screenshot.
    auto reply = section(call);
    // Parsing with exceptions off gives a discarded value for text that is not JSON, such as an
    // error reply; is_object() is then false and the reply goes back as it came.
    Json j = Json::parse(reply.text, nullptr, false);
    static const std::regex id(R"(f\d{8})");
    std::smatch m;
    if (!j.is_object() || !std::regex_search(call.prompt, m, id)) return reply;
    j["blocks"].push_back({{"kind", "figure"}, {"frameId", m.str()}, {"caption", caption}, {"alt", caption}});
    return ModelReply(j.dump());
}

// The text between the first `from` and the next `to`; empty when `from` is missing, and
// everything after it when `to` is.
inline std::string between(const std::string& text, const std::string& from, const std::string& to) {
    auto a = text.find(from);
    if (a == std::string::npos) return {};
    a += from.size();
    return text.substr(a, text.find(to, a) - a);
}

// The framing of the article; the framing audit is given nothing it can use.
inline ModelReply framing(const ModelCall& call) {
    // The writing call and the audit arrive under the same reply name, so the opening words of the
    // prompt are what tells them apart.
    if (!call.prompt.starts_with("The sections of an article are finished")) return ModelReply("{}");
    // Built from the script's own reviewed sentences, so the framing is in the script's language
    // and says nothing its sections do not.
    if (const Script* s = script()) {
        const auto& first = s->parts.front();
        return Json{{"title", s->title},
                    {"summary", first.reviewed_lead},
                    {"intro", s->parts[1].reviewed_lead},
                    {"conclusion", s->parts.back().reviewed_lead},
                    {"metaTitle", s->title},
                    {"metaDescription", first.reviewed_lead},
                    {"slug", ""},
                    {"keywords", {s->title}},
                    {"faq", Json::array()}}
            .dump();
    }
    // Tests search the article for phrases of this answer, such as "builds a rough cut from
    // library drags", the opening of the intro and the first question, so rewording it means
    // changing them too.
    return Json{{"title", "Trim clips fast in the Clipwren timeline editor"},
                {"summary", "The Clipwren timeline editor builds a rough cut from library drags. Edges trim clips "
                            "and snap to the playhead. Exports top out at 4K."},
                {"intro", "Cutting a video should not mean fighting the software. The Clipwren timeline editor "
                          "keeps assembly, trimming and export in one window, and each step takes a drag or a click."},
                {"conclusion", "The editor rewards a simple routine: drag, trim against the playhead and export. "
                               "Anyone who needs output beyond 4K has to look elsewhere for now."},
                {"metaTitle", "Trim Clips Fast in the Clipwren Timeline Editor: A Guide"},
                {"metaDescription", "Learn how the Clipwren timeline editor loads clips from the library, trims them "
                                    "with edge handles and exports them, with the plan limits you should know."},
                {"slug", ""},
                {"keywords", {"clipwren timeline editor", "trim clips", " "}},
                {"faq",
                 {{{"question", "How do you trim a clip in the Clipwren timeline?"},
                   {"answer", "Grab either edge of the clip on the track and pull it inward until the unwanted "
                              "footage is gone."}},
                  {{"question", "What is the highest export resolution?"},
                   {"answer", "Every plan tops out at 4K, and higher resolutions are not offered yet."}},
                  {{"question", "Can a trim be undone after saving?"},
                   {"answer", "Yes, an accidental cut can be reversed later, even once the project is stored."}}}}}
        .dump();
}

// The transcript lines a correction call was shown, the misheard tool's
// name written as the screen shows it.
inline ModelReply transcript_fix(const ModelCall& call) {
    std::string text = between(call.prompt, "Transcript fragment:\n", "\n\nAnswer with JSON only");
    // Both spellings are nine characters long and the new one does not contain the old, so
    // searching again from the same place moves on and the loop ends.
    for (auto at = text.find("trim toll"); at != std::string::npos; at = text.find("trim toll", at))
        text.replace(at, 9, "trim tool");
    return Json{{"text", text}}.dump();
}

// The price and the limit of the last part, found once in the first pass.
inline ModelReply verdicts(const ModelCall& call) {
    // An empty list goes to a script's video, to a passage without the line at 70000, and to a
    // later pass that shows what was already found. Without the last case the same two points
    // would be given again.
    if (script() || call.prompt.find("[70000]") == std::string::npos || call.prompt.find("Already found") != std::string::npos)
        return Json{{"verdicts", Json::array()}}.dump();
    // Each evidence text is a word-for-word piece of the line spoken at its timestampMs, while the
    // statement is worded freely. Change a spoken line and its evidence has to follow.
    return Json{{"verdicts",
                 {{{"kind", "price"},
                   {"statement", "The Pro plan is priced at 12 dollars a month"},
                   {"evidence", "The Pro plan costs 12 dollars a month"},
                   {"timestampMs", 70000}},
                  {{"kind", "limitation"},
                   {"statement", "No plan exports above 4K resolution"},
                   {"evidence", "Exports stop at 4K resolution on every plan"},
                   {"timestampMs", 80000}}}}}
        .dump();
}

// The first screenshot id a pick prompt offers.
inline ModelReply frame_pick(const ModelCall& call) {
    static const std::regex id(R"(f\d{8})");
    std::smatch m;
    // Stays an empty array when the prompt offers no id, which means that nothing is picked.
    Json ids = Json::array();
    if (std::regex_search(call.prompt, m, id)) ids.push_back(m.str());
    return Json{{"frameIds", ids}}.dump();
}

// Call this before replacing single replies in a test. The outline and the lists are put together
// here and now, while section(), framing() and verdicts() look at the script on each call; a
// script set later would get answers that do not fit each other.
inline void answer_well(NamedModel& model) {
    // These spans are fixed and equal those of the English parts; a script does not change them.
    model.always("topics", Json{{"topics",
                                 {{{"title", "Loading"}, {"summary", "Clips go onto the timeline"}, {"startMs", 0}, {"endMs", 30000}},
                                  {{"title", "Trimming"}, {"summary", "Edges trim clips"}, {"startMs", 30000}, {"endMs", 60000}},
                                  {{"title", "Export"}, {"summary", "Exports and plans"}, {"startMs", 60000}, {"endMs", 90000}}}}}
                               .dump());
    // The headings go in unchanged, because section() later finds the part by the heading the
    // prompt repeats from this outline.
    Json sections = Json::array();
    for (const auto& p : parts())
        sections.push_back({{"heading", p.heading}, {"keyPoints", {p.spoken[0]}}, {"startMs", p.start_ms}, {"endMs", p.end_ms}});
    model.always("outline", Json{{"title", "A tour of the Clipwren timeline editor"},
                                 {"summary", "Loading, trimming and exporting clips."},
                                 {"sections", sections},
                                 {"focusKeyword", "clipwren timeline editor"},
                                 {"secondaryKeywords", {"trim clips"}},
                                 {"angle", "a first edit from start to finish"}}
                                .dump());
    model.on("frame_pick", frame_pick);
    model.on("verdicts", verdicts);
    model.on("transcript_fix", transcript_fix);
    model.on("section", section);
    // By default the checks accept every sentence. A test that wants one removed lists its number,
    // counted from 1: [2] takes out the second sentence of a written section.
    model.always("grounding", R"({"unsupported":[],"repeated":[]})");
    model.always("quote_check", R"({"complete":true})");
    Json lists = testing::replies::empty_lists();
    // Under a script the lists stay empty, since these English takeaways would not belong to its
    // video.
    if (!script()) lists["takeaways"] = {"Drags from the library build a rough cut", "Trims snap to the playhead"};
    model.always("extras", lists.dump());
    model.on("framing", framing);
    // The separate FAQ call adds nothing, so by default the questions in the article are those of
    // framing().
    model.always("faq", R"({"faq":[]})");
    model.always("proofread", R"({"corrections":[]})");
}

// The article.json the stage wrote; an empty article, with a failure, when there is none.
inline writing::article::Article article_of(const fs::path& dir) {
    auto bytes = files::read_bytes(dir / "article.json");
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(bytes.ok()) << "no article.json";
    auto a = writing::article::Article::read_json(bytes.ok() ? bytes.value() : "");
    // Passes when the file was missing, so that a missing article is reported once and only a file
    // that cannot be parsed fails here.
    EXPECT_TRUE(a.ok() || !bytes.ok()) << (a.ok() ? "" : a.error().text());
    return a.ok() ? a.value() : writing::article::Article{};
}

// One data folder, database, queue and worker loop around the stand-in.
struct Road {
    Road() {
        ai::config::ProviderConfig c;
        c.id = "compatible";
        c.kind = ai::config::ProviderKind::OpenAiCompatible;
        c.name = "Loopback";
        c.model = "m";
        c.base_url = model.base();
        // The loopback model is the only provider saved, so the job's calls have one place to go.
        EXPECT_TRUE(db.save_ai_settings(ai::config::AiSettings{{c}, c.id}).ok());
        // Waits the router asks for return at once, so tests that provoke failed calls do not slow
        // down.
        router->set_sleep([](std::chrono::milliseconds) {});
    }

    // A queued thorough job with the files of the stages before planning.
    jobs::model::Job job(jobs::model::JobOptions o = {}) {
        // These four settings replace what the caller passed; the others, such as skip_review and
        // content_type, are kept.
        o.ai_mode = jobs::model::AiMode::cloud;
        o.depth = jobs::model::Depth::thorough;
        o.own_video = true;
        o.density = jobs::model::FrameDensity::low;
        auto made = queue->create(jobs::model::NewJob{"https://videos.example/own", o});
        EXPECT_TRUE(made.ok());
        const auto j = made.value();
        const fs::path d = queue->project_dir(j.id);
        // Creates the job's own folder too when it is not there yet, which the writes below depend
        // on.
        fs::create_directories(d / ".stages");
        pipeline::ingest::probe::SourceInfo info;
        info.title = "Clipwren <b>timeline</b> tour";
        info.duration_ms = parts().back().end_ms;
        EXPECT_TRUE(files::write_bytes(d / "source.json", info.write_json()).ok());
        writing::transcript::Transcript t;
        t.source = "subtitles";
        t.language = script() ? script()->language : "en-GB";
        for (const auto& p : parts()) {
            // Each part starts its own clock: the lines of the part from 60000 are stamped 60000,
            // 70000 and 80000.
            std::int64_t at = p.start_ms;
            for (const auto& line : p.spoken) {
                t.segments.push_back({at, at + 10000, line, {}});
                at += 10000;
            }
        }
        EXPECT_TRUE(files::write_bytes(d / "transcript.json", t.write_json()).ok());
        std::vector<writing::frames::FrameRecord> frames;
        // One frame falls in each English part: 10000 in the first, 40000 in the second and 75000
        // in the third.
        for (std::int64_t ms : {10000, 40000, 75000}) {
            writing::frames::FrameRecord f;
            // Id and path come from the pipeline's own helpers, so they keep the form the stages
            // use. Only the records are made; no picture is written at these paths.
            f.id = pipeline::frames::still_id(ms);
            f.timestamp_ms = ms;
            f.path = pipeline::frames::frame_path(f.id);
            f.sharpness = 10;
            f.caption = "The Clipwren editor at second " + std::to_string(ms / 1000);
            // Only the frame at 40000 shows text. It spells the tool's name right at the moment
            // the transcript says "trim toll", which gives the correction its ground.
            f.visible_text = ms == 40000 ? std::optional<std::string>("Trim Tool") : std::nullopt;
            f.usefulness = 0.8;
            frames.push_back(f);
        }
        EXPECT_TRUE(files::write_bytes(d / "frames.json", pipeline::frames::frames_json(frames)).ok());
        EXPECT_TRUE(files::write_bytes(d / "scenes.json", "[]").ok());
        // Only there so the stages before planning count as done.
        EXPECT_TRUE(files::write_bytes(d / "video.mp4", "video").ok());
        EXPECT_TRUE(files::write_bytes(d / "audio.wav", "RIFF").ok());
        using jobs::model::Stage;
        // An empty marker is enough for a stage to count as done. Planning and what follows get
        // none, so the worker starts there.
        for (Stage s : {Stage::probe, Stage::download, Stage::subtitles, Stage::audio, Stage::transcribe,
                        Stage::scenes, Stage::frames, Stage::frame_understanding})
            EXPECT_TRUE(files::write_bytes(jobs::worker::marker(d, s), "").ok());
        // Nothing has run yet: the worker starts in finish(), so a test can still rewrite
        // transcript.json or another input in between.
        return j;
    }

    // Runs the worker until the job is no longer queued or running.
    jobs::model::Job finish(const jobs::model::Job& j) { return run_to_end(queue, runner, db, j, 2400); }

    fs::path dir(const jobs::model::Job& j) { return queue->project_dir(j.id); }

    // The order of the members matters: they are built from top to bottom and destroyed in
    // reverse. The database, the queue and the runner keep their files under tmp, so it has to
    // come first and go last.
    TempDir tmp;
    NamedModel model;
    // Needed by the queue and the router below, so it has to stay above both.
    db::Db db = db::Db::open(tmp / "clipwren.db").value();
    std::shared_ptr<jobs::events::RecordingEvents> events = std::make_shared<jobs::events::RecordingEvents>();
    std::shared_ptr<jobs::queue::JobQueue> queue = jobs::queue::JobQueue::create(db, tmp / "projects", events);
    std::shared_ptr<ai::router::Router> router =
        std::make_shared<ai::router::Router>(db, std::make_shared<MemoryKeys>(), std::make_shared<ScriptedProvider>());
    std::shared_ptr<pipeline::PipelineRunner> runner =
        std::make_shared<pipeline::PipelineRunner>(tmp / "data", nullptr, router);
};

}  // namespace clipwren::testing::road
