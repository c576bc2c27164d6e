// Screenshots placed into a thorough outline: the candidates and the
// model-free pick as tables, and the stage against a scripted model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.hpp"
#include "pipeline/planning/frame_matching.hpp"
#include "pipeline/frames/frames.hpp"
#include "writing/model.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fm = pipeline::planning::frame_matching;
using Json = nlohmann::json;
using jobs::model::Stage;
using writing::frames::FrameRecord;
using writing::model::Outline;
using writing::model::OutlineSection;

namespace {

// Checks how screenshots are placed into the sections of an outline, first through the bare rules
// and then through the whole stage. The rule tests hand candidates and deterministic_pick frames
// that differ in time, usefulness and sharpness. The stage tests write frames.json and
// outline.json into a job's folder, script the model's replies on local, run the stage and read
// the outline back. Replies have to be pushed before the run that uses them, since a call with
// nothing scripted fails.
FrameRecord frame(std::int64_t t, std::optional<double> usefulness = std::nullopt, double sharpness = 1.0,
                  std::optional<std::string> caption = std::nullopt) {
    FrameRecord f;
    f.id = pipeline::frames::still_id(t);
    f.timestamp_ms = t;
    f.path = pipeline::frames::frame_path(f.id);
    f.sharpness = sharpness;
    f.usefulness = usefulness;
    f.caption = std::move(caption);
    return f;
}

// Keeps the input order, so a comparison of ids also checks the order in which the candidates come
// back.
std::vector<std::string> ids_of(const std::vector<const FrameRecord*>& fs) {
    std::vector<std::string> out;
    for (const auto* f : fs) out.push_back(f->id);
    return out;
}

TEST(FrameMatchingRules, CandidatesAndTheModelFreePick) {
    // The section runs from 0 to 10000 with both ends included: 10000 stays and 10001 goes. A
    // usefulness of 0.25 is enough and 0.24 is not. A frame without a usefulness passes, while one
    // whose usefulness is NaN is left out.
    const std::vector<FrameRecord> frames{frame(0), frame(5000, 0.24), frame(6000, 0.25), frame(7000, std::nan("")),
                                          frame(10000), frame(10001)};
    const OutlineSection section{"s1", "h", {}, 0, 10000, {}};
    EXPECT_EQ(ids_of(fm::candidates(frames, section)),
              (std::vector<std::string>{"f00000000", "f00006000", "f00010000"}));

    // Usefulness first (absent = 0.5), then sharpness, then candidate order; NaN above all.
    const std::vector<FrameRecord> ranked{frame(1000, std::nullopt, 9), frame(2000, 0.6, 1), frame(3000, 0.5, 2),
                                          frame(4000, std::numeric_limits<double>::quiet_NaN(), 0),
                                          frame(5000, 0.5, 2)};
    // The picks take pointers into ranked, so that vector must stay alive and unchanged while they
    // are used.
    std::vector<const FrameRecord*> all;
    for (const auto& f : ranked) all.push_back(&f);
    EXPECT_EQ(fm::deterministic_pick(all, 1, 0), std::vector<std::string>{"f00004000"});
    // The rank decides who gets in, but the result is listed by time: 4000 ranks first and 2000
    // second, yet 2000 is listed first.
    EXPECT_EQ(fm::deterministic_pick(all, 2, 0), (std::vector<std::string>{"f00002000", "f00004000"}));
    EXPECT_EQ(fm::deterministic_pick(all, 3, 0), (std::vector<std::string>{"f00001000", "f00002000", "f00004000"}));
    // 3000 and 5000 tie on usefulness and sharpness, so the fourth place goes to 3000, the earlier
    // candidate. The span of 0 asks for no distance between the picks.
    EXPECT_EQ(fm::deterministic_pick(all, 4, 0), (std::vector<std::string>{"f00001000", "f00002000", "f00003000", "f00004000"}));
    EXPECT_TRUE(fm::deterministic_pick(all, 0, 0).empty());

    // A span of 10000 ms and want 3: a gap of 1666 ms.
    const std::vector<FrameRecord> spaced{frame(0, 0.9), frame(1666, 0.8), frame(3331, 0.7)};
    std::vector<const FrameRecord*> sp{&spaced[0], &spaced[1], &spaced[2]};
    // The gap is 10000 / (2 * 3) = 1666. The frame at 1666 is just far enough from 0, but 3331 is
    // only 1665 after it and is skipped. The pick then returns two ids although three were wanted.
    EXPECT_EQ(fm::deterministic_pick(sp, 3, 10000), (std::vector<std::string>{"f00000000", "f00001666"}));
}

class FrameMatching : public PlanningTest {
protected:
    // The density sets how many screenshots a section may take, so each test chooses the one its
    // numbers are worked out for.
    model::Job thorough(model::FrameDensity density) {
        auto job = job_of(model::Depth::thorough);
        job.options.density = density;
        return job;
    }
    void put_outline(const model::Job& job, std::vector<OutlineSection> sections) {
        Outline o;
        o.title = "T";
        o.source = "model";
        o.sections = std::move(sections);
        media::write_file(dir(job) / "outline.json", o.write_pretty_json().value());
    }
    Outline outline(const model::Job& job) { return Outline::read_json(read(job, "outline.json")).value(); }
};

TEST_F(FrameMatching, TheModelPicksWhereEnoughIsDescribedAndTheRuleElsewhere) {
    auto job = thorough(model::FrameDensity::medium);
    // Section 1: three candidates, two described: the model, at most 2.
    // Section 2: three candidates, one described: the rule.
    // Section 3: none.
    const std::vector<FrameRecord> frames{frame(10000, 0.9, 1, "Export dialog"), frame(20000, 0.8, 1, "<b>Menu</b>"),
                                          frame(30000, 0.7), frame(70000, 0.9, 1, "x"), frame(80000, 0.8),
                                          frame(90000, 0.7)};
    media::write_file(dir(job) / "frames.json", pipeline::frames::frames_json(frames));
    // The sections start with ids that match no frame, to show that the stage replaces what was
    // there instead of adding to it.
    put_outline(job, {{"s1", "Export", {"how to export"}, 0, 60000, {"stale"}},
                      {"s2", "Share", {"k"}, 60000, 120000, {}},
                      {"s3", "Empty", {"k"}, 120000, 180000, {"old"}}});
    // The model may choose 30000 although that frame has no caption; captions decide whether the
    // model is asked, not which candidates it may name.
    local->push(done(R"({"frameIds":["f00030000","f00010000"]})"));  // reverse time order
    ASSERT_TRUE(run(job, Stage::frame_matching).ok());
    Outline out = outline(job);
    EXPECT_EQ(out.sections[0].frame_ids, (std::vector<std::string>{"f00010000", "f00030000"}));
    // A quarter of the span apart: 80000 is too close to 70000.
    EXPECT_EQ(out.sections[1].frame_ids, (std::vector<std::string>{"f00070000", "f00090000"}));
    EXPECT_TRUE(out.sections[2].frame_ids.empty());
    EXPECT_EQ(out.title, "T");

    auto reqs = local->requests();
    // One request for three sections: the second and third are settled without a call.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].system.has_value());
    EXPECT_EQ(reqs[0].max_tokens, 300u);
    const std::string p = prompt_of(reqs[0]);
    // The caption reaches the prompt as it was written, with its markup unescaped.
    EXPECT_NE(p.find("<b>Menu</b>"), std::string::npos) << p;
    EXPECT_NE(p.find("(not described)"), std::string::npos) << p;
    EXPECT_NE(p.find("0.70"), std::string::npos) << p;
    ASSERT_EQ(reports().size(), 3u);
}

TEST_F(FrameMatching, ARepliedRuleBreakFallsBackAndAProviderErrorStops) {
    auto job = thorough(model::FrameDensity::low);
    const std::vector<FrameRecord> frames{frame(10000, 0.5, 1, "a"), frame(40000, 0.9, 1, "b")};
    media::write_file(dir(job) / "frames.json", pipeline::frames::frames_json(frames));
    put_outline(job, {{"s1", "A", {"k"}, 0, 60000, {}}});
    // Both replies break a rule: the first names one frame twice, and the second names two where
    // low density allows one. After the second failure the stage stops asking and uses the rule,
    // which prefers 40000 for its usefulness of 0.9 over 0.5.
    local->push(done(R"({"frameIds":["f00010000","f00010000"]})"));
    local->push(done(R"({"frameIds":["f00010000","f00040000"]})"));
    ASSERT_TRUE(run(job, Stage::frame_matching).ok());
    EXPECT_EQ(outline(job).sections[0].frame_ids, std::vector<std::string>{"f00040000"});
    EXPECT_EQ(local->requests().size(), 2u);

    auto before = read(job, "outline.json");
    auto r = run(job, Stage::frame_matching);  // nothing scripted: the provider fails
    ASSERT_FALSE(r.ok());
    // A provider error, unlike a bad reply, does not fall back to the rule. The outline of the
    // earlier run stays as it was.
    EXPECT_EQ(read(job, "outline.json"), before);
}

TEST_F(FrameMatching, NoFramesNoSectionsAndTheFastDepth) {
    auto job = thorough(model::FrameDensity::high);
    // No frames.json is written for this job. That is not an error: the stage succeeds and clears
    // the old id from the section.
    put_outline(job, {{"s1", "A", {"k"}, 0, 60000, {"f1"}}});
    ASSERT_TRUE(run(job, Stage::frame_matching).ok());
    EXPECT_TRUE(outline(job).sections[0].frame_ids.empty());

    auto empty = thorough(model::FrameDensity::high);
    put_outline(empty, {});
    const std::string before = read(empty, "outline.json");
    ASSERT_TRUE(run(empty, Stage::frame_matching).ok());
    EXPECT_EQ(read(empty, "outline.json"), before);
    EXPECT_TRUE(reports().empty());

    // Without an outline there is nothing to place screenshots into, so this fails for good,
    // unlike the absent frames above.
    auto missing = thorough(model::FrameDensity::high);
    auto r = run(missing, Stage::frame_matching);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
}

}  // namespace
