/*
 * Checks how the pipeline runner chooses what runs for a stage and how it reports helper programs
 * that are absent or broken. Each test starts with an empty program folder inside the fixture's
 * temporary directory, set as the sidecar lookup folder before the test and withdrawn after it.
 * Small shell scripts play the helper programs, so their exit codes and output are under the
 * test's control.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "jobs/fixture.hpp"
#include "pipeline/mod.hpp"
#include "sidecar/mod.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using jobs::runner::StageCtx;
using jobs::runner::StageError;
using model::Stage;

namespace {

class Dispatcher : public JobsTest {
protected:
    void SetUp() override {
        JobsTest::SetUp();
        std::filesystem::create_directories(programs);
        sidecar::override_program_dir(programs);
    }
    // The override is not owned by the fixture and would go on pointing into the temporary folder
    // after the test.
    void TearDown() override { sidecar::override_program_dir(std::nullopt); }

    void program(const char* name, const char* script) {
        auto p = programs / name;
        // The unnamed stream closes at the end of this statement, so the script is complete and no
        // longer open for writing when it is started.
        std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
        ::chmod(p.c_str(), 0755);
    }

    std::filesystem::path programs = dir / "app";
    pipeline::PipelineRunner runner{dir / "data", nullptr, nullptr};
};

}  // namespace

TEST_F(Dispatcher, TheWriteStageGoesToTheWriterOfTheJobsDepth) {
    auto job = add_job();
    model::Job copy = job;
    // Changed on the copy alone, so the runner has to take the depth from the job in the context
    // and not from the stored row.
    copy.options.depth = model::Depth::thorough;
    EXPECT_NE(pipeline::stage_entry(Stage::write, model::Depth::thorough),
              pipeline::stage_entry(Stage::write, model::Depth::fast));
    // Without a model router the thorough writer says so before reading anything.
    StageCtx ctx(copy, queue->project_dir(job.id), queue->control_for(job.id), db, events, Stage::write);
    auto r = runner.run(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StageError::fatal("no model is set up for writing"));
    // Every stage has a row.
    for (std::size_t i = 0; i < model::kStageCount; ++i) {
        EXPECT_NE(pipeline::stage_entry(model::stage_at(i), model::Depth::fast), nullptr);
    }
}

TEST_F(Dispatcher, RequireTurnsProblemsIntoStageErrors) {
    // Not installed: fatal with the lookup's text.
    auto missing = runner.require(sidecar::Sidecar::whisper_server);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, StageError::Kind::fatal);
    EXPECT_EQ(missing.error().message, "whisper-server is missing from this installation. Reinstall Clipwren to repair it.");

    // Exiting with an error on its version check: fatal as well.
    program("ffprobe", "exit 3");
    auto broken = runner.require(sidecar::Sidecar::ffprobe);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, StageError::Kind::fatal);
    EXPECT_NE(broken.error().message.find("ffprobe is not working"), std::string::npos) << broken.error().message;

    // A working program gives its path.
    program("ffmpeg", "echo 'ffmpeg version 6.0'");
    auto found = runner.require(sidecar::Sidecar::ffmpeg);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found.value(), programs / "ffmpeg");
}
