/*
 * Runs the tool and model commands by name through the command registry, as JSON text in and a
 * Reply out, and compares the replies with exact texts. The fixture gives each test its own data
 * folder, an empty program folder and a fixed memory size, so results do not depend on the
 * machine. Effects on the saved selection are checked by loading it again from the data folder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/mod.hpp"
#include "lib.hpp"
#include "models/manager.hpp"
#include "model_files.hpp"
#include "sidecar/mod.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using commands::Reply;
namespace fs = std::filesystem;

namespace {

class ToolsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        sidecar::override_program_dir(tmp / "app");  // nothing installed there
        models::manager::ManagerOptions o;
        // Fixes the memory at 16, which makes qwen2.5-14b-instruct the recommended writing model
        // that a test below expects at index 6.
        o.ram_gb = [] { return std::uint64_t{16}; };
        state.data_dir = tmp / "data";
        state.models = models::manager::Manager::create(state.data_dir, std::move(o));
    }
    // The override is set through a free function and outlives the fixture, so it has to be
    // cleared here or later tests would look for programs in a deleted folder.
    void TearDown() override { sidecar::override_program_dir(std::nullopt); }

    Reply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
        return commands::dispatch_sync(registry, &state, name, args.dump());
    }
    static nlohmann::json body(const Reply& r) { return nlohmann::json::parse(r.body); }

    // Declared before state because members are destroyed in reverse order: state, with its model
    // manager, goes first, while the folder still exists.
    clipwren::testing::TempDir tmp;
    commands::Registry registry = commands::build_registry();
    AppState state;
};

TEST_F(ToolsCommands, CheckEnvironmentReportsEveryProgram) {
    auto r = call("check_environment");
    ASSERT_EQ(r.kind, Reply::Kind::ok) << r.body;
    auto j = body(r);
    ASSERT_EQ(j["sidecars"].size(), 5u);
    EXPECT_EQ(j["sidecars"][0], nlohmann::json::parse(R"({"sidecar":"yt_dlp","path":null,"health":{"state":"missing"}})"));
    EXPECT_FALSE(j["pipeline_ready"].get<bool>());
    ASSERT_GE(j["problems"].size(), 3u);
    EXPECT_EQ(j["problems"][0], "yt-dlp is missing from this installation. Reinstall Clipwren to repair it.");
    EXPECT_EQ(j["data_dir"], state.data_dir.string());
}

TEST_F(ToolsCommands, LocalModelCommands) {
    auto list = call("list_local_models");
    ASSERT_EQ(list.kind, Reply::Kind::ok) << list.body;
    auto j = body(list);
    EXPECT_EQ(j["hardware"]["ram_gb"], 16);
    ASSERT_EQ(j["models"].size(), 10u);
    EXPECT_EQ(j["models"][6]["id"], "qwen2.5-14b-instruct");
    EXPECT_TRUE(j["models"][6]["recommended"].get<bool>());

    struct Case {
        const char* name;
        nlohmann::json args;
        Reply::Kind kind;
        std::string body;
    };
    // A refused reply means that the arguments could not be read, and its body is plain text. An
    // app_error comes from the command itself, with a JSON body of kind and message. A missing id
    // is refused for a download, but select_local_model takes it and answers about the role.
    const std::vector<Case> cases = {
        {"download_local_model", {{"id", "nope"}}, Reply::Kind::app_error,
         R"({"kind":"invalid_state","message":"Unknown model."})"},
        {"delete_local_model", {{"id", "nope"}}, Reply::Kind::app_error,
         R"({"kind":"invalid_state","message":"Unknown model."})"},
        {"cancel_local_model_download", {{"id", "nope"}}, Reply::Kind::ok, "null"},
        {"select_local_model", {{"role", "writing"}, {"id", "qwen2.5-7b-instruct"}}, Reply::Kind::app_error,
         R"({"kind":"invalid_input","message":"Download the model first."})"},
        {"select_local_model", {{"role", "speech"}}, Reply::Kind::app_error,
         R"({"kind":"invalid_input","message":"The speech model is chosen automatically."})"},
        {"select_local_model", {{"role", "vision"}, {"id", nullptr}}, Reply::Kind::ok, "null"},
        {"select_local_model", {{"role", "bogus"}}, Reply::Kind::refused,
         "invalid args `role` for command `select_local_model`: unknown variant `bogus`, expected one of `speech`, "
         "`writing`, `vision`"},
        {"download_local_model", nlohmann::json::object(), Reply::Kind::refused,
         "invalid args `id` for command `download_local_model`: command download_local_model missing required key id"},
        // The cloud downloads nothing.
        {"install_recommended_models", {{"aiMode", "cloud"}}, Reply::Kind::ok, "null"},
        {"install_recommended_models", {{"aiMode", "offline"}}, Reply::Kind::app_error,
         R"({"kind":"invalid_input","message":"Unknown AI mode: offline."})"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args);
        EXPECT_EQ(r.kind, c.kind) << c.name << " " << c.args.dump() << ": " << r.body;
        EXPECT_EQ(r.body, c.body) << c.name << " " << c.args.dump();
    }
    // None of the calls above, failed or accepted, may leave a trace: the selection still equals a
    // default one and no model counts as installed.
    EXPECT_EQ(models::manager::load_selection(state.data_dir), models::manager::Selection{});
    const auto after = nlohmann::json::parse(call("list_local_models", nlohmann::json::object()).body);
    for (const auto& m : after["models"]) EXPECT_EQ(m["status"], "not_installed") << m.dump();
    EXPECT_EQ(after["usable"], nlohmann::json({{"speech", false}, {"writing", false}, {"vision", false}}));

    // Puts the model in place without a download, so the same selection that failed in the table
    // with "Download the model first." now succeeds.
    clipwren::testing::install_model(state.data_dir, *models::catalog::get("qwen2.5-7b-instruct"));
    auto chosen = call("select_local_model", {{"role", "writing"}, {"id", "qwen2.5-7b-instruct"}});
    EXPECT_EQ(chosen.body, "null");
    EXPECT_EQ(models::manager::load_selection(state.data_dir).writing, "qwen2.5-7b-instruct");
    EXPECT_EQ(call("download_local_model", {{"id", "qwen2.5-7b-instruct"}}).body, "null") << "already installed";
    EXPECT_EQ(call("delete_local_model", {{"id", "qwen2.5-7b-instruct"}}).body, "null");
    // Deleting a model must also clear it as the saved choice, or the selection would name a model
    // that is gone.
    EXPECT_EQ(models::manager::load_selection(state.data_dir).writing, std::nullopt);
}

}  // namespace
