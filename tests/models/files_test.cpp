/*
 * Checks how model files are laid out, judged complete, chosen and remembered under a data folder,
 * with sparse files in place of real downloads. install_model and sized_file put files there,
 * write_selection stores a raw choice, and the functions under test read both back from disk. The
 * fixture gives a test its own temporary folder. Steps inside a test build on the files that
 * earlier steps left, so their order matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "models/manager.hpp"
#include "models/mod.hpp"
#include "model_files.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using namespace clipwren::models;
using namespace clipwren::models::manager;
using catalog::get;
using clipwren::testing::install_model;
using clipwren::testing::sized_file;
namespace fs = std::filesystem;

namespace {

class ModelFiles : public ::testing::Test {
protected:
    // Writes the text as given, without save_selection, so that malformed content can be tested.
    // The folder comes first because an ofstream creates no directories, and the temporary stream
    // closes at the end of its statement, before a later read.
    void write_selection(const std::string& text) {
        fs::create_directories(data / "models");
        std::ofstream(data / "models" / "selection.json", std::ios::trunc) << text;
    }
    std::string read_selection() {
        std::ifstream in(data / "models" / "selection.json");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::optional<std::string> resolved_file(ModelRole role) {
        auto r = resolve(data, role);
        if (!r) return std::nullopt;
        return r->model.filename().string();
    }

    // Must stay above data, whose initializer uses it: members are built in the order of
    // declaration.
    clipwren::testing::TempDir tmp;
    fs::path data = tmp / "data";
};

TEST_F(ModelFiles, PathsOfCatalogFilesAndTheirPartialFiles) {
    EXPECT_EQ(file_path(data, *get("whisper-base"), "ggml-base.bin"), data / "models/whisper/ggml-base.bin");
    EXPECT_EQ(file_path(data, *get("gemma-3-4b-it"), "x.gguf"), data / "models/llm/gemma-3-4b-it/x.gguf");
    EXPECT_EQ(part_path("/m/model.gguf"), fs::path("/m/model.gguf.part"));
    // A name without an extension gains .bin before .part; one with an extension keeps it.
    EXPECT_EQ(part_path("/m/model"), fs::path("/m/model.bin.part"));
    EXPECT_EQ(part_path("/m/ggml-large-v3-turbo-q5_0.bin"), fs::path("/m/ggml-large-v3-turbo-q5_0.bin.part"));
}

TEST_F(ModelFiles, InstalledMeansEveryFileAtItsExactSize) {
    const auto& gemma = *get("gemma-3-4b-it");
    EXPECT_FALSE(is_installed(data, gemma));
    // Only the last file is cut, so the first one is complete and the model still does not count.
    install_model(data, gemma, 1);
    EXPECT_FALSE(is_installed(data, gemma)) << "one byte short";
    EXPECT_FALSE(model_files(data, gemma));
    install_model(data, gemma);
    EXPECT_TRUE(is_installed(data, gemma));
    auto files = model_files(data, gemma);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->model.filename(), "gemma-3-4b-it-Q4_K_M.gguf");
    EXPECT_EQ(files->projector->filename(), "mmproj-model-f16.gguf");

    // A link counts by the size of its target.
    const auto& base = *get("whisper-base");
    sized_file(tmp / "elsewhere.bin", base.files[0].size_bytes);
    fs::create_directories(data / "models" / "whisper");
    fs::create_symlink(tmp / "elsewhere.bin", file_path(data, base, base.files[0].file));
    EXPECT_TRUE(is_installed(data, base));
    EXPECT_FALSE(model_files(data, base)->projector);
}

TEST_F(ModelFiles, SelectionReadsOnlyCleanObjects) {
    struct Case {
        const char* text;
        Selection expected;
    };
    // Blanks around the object and unknown keys are accepted. A wrong type, a repeated key, text
    // after the object or an array at the top empties the whole selection: writing given as a and
    // then b yields neither.
    const std::vector<Case> cases = {
        {R"({"writing":"a","vision":null})", {"a", std::nullopt}},
        {R"( {"vision":"v","other":[1,2]} )", {std::nullopt, "v"}},
        {"{}", {}},
        {"not json", {}},
        {R"({"writing":5})", {}},
        {R"({"writing":"a","writing":"b"})", {}},
        {R"({"writing":"a"} x)", {}},
        {R"(["a","b"])", {}},
    };
    EXPECT_EQ(load_selection(data), Selection{}) << "no file";
    for (const auto& c : cases) {
        write_selection(c.text);
        EXPECT_EQ(load_selection(data), c.expected) << c.text;
    }
}

TEST_F(ModelFiles, SelectionIsWrittenWholeByRename) {
    ASSERT_TRUE(save_selection(data, {"qwen2.5-7b-instruct", std::nullopt}).ok());
    EXPECT_EQ(read_selection(), R"({"writing":"qwen2.5-7b-instruct","vision":null})");
    // The second save replaces both fields rather than merging: writing, set before, becomes null.
    ASSERT_TRUE(save_selection(data, {std::nullopt, "gemma-3-4b-it"}).ok());
    EXPECT_EQ(read_selection(), R"({"writing":null,"vision":"gemma-3-4b-it"})");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data / "models")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"selection.json"}) << "no temporary file is left behind";

    // A folder that cannot be written: the system's text comes back.
    fs::create_directories(tmp / "ro");
    // A plain file in the folder's place blocks creation even for a user whom permission bits
    // would not stop.
    std::ofstream(tmp / "ro" / "models") << "a file where the folder should be";
    auto r = save_selection(tmp / "ro", {});
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
}

TEST_F(ModelFiles, ResolvePrefersAnInstalledChoiceThenTheBestInstalled) {
    EXPECT_FALSE(resolve(data, ModelRole::writing));
    install_model(data, *get("qwen2.5-7b-instruct"));
    install_model(data, *get("llama-3.1-8b-instruct"));
    // With no stored choice the ranking decides, and the 7B model stands above the 8B one.
    EXPECT_EQ(resolved_file(ModelRole::writing), "Qwen2.5-7B-Instruct-Q4_K_M.gguf");

    write_selection(R"({"writing":"llama-3.1-8b-instruct"})");
    EXPECT_EQ(resolved_file(ModelRole::writing), "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf");

    // None of these three is installed at this point, so each falls back to the best installed
    // model while the file keeps the choice.
    for (const char* choice : {"gemma-3-4b-it", "no-such-model", "qwen2.5-14b-instruct"}) {
        write_selection(std::string(R"({"writing":")") + choice + "\"}");
        EXPECT_EQ(resolved_file(ModelRole::writing), "Qwen2.5-7B-Instruct-Q4_K_M.gguf") << choice;
        EXPECT_EQ(load_selection(data).writing, choice) << "the choice stays stored";
    }
    // The loop left this id as the stored choice, so a short file must lose both as a choice and
    // as the best installed.
    install_model(data, *get("qwen2.5-14b-instruct"), 1);
    EXPECT_EQ(resolved_file(ModelRole::writing), "Qwen2.5-7B-Instruct-Q4_K_M.gguf") << "one byte short";

    install_model(data, *get("gemma-3-4b-it"));
    auto vision = resolve(data, ModelRole::vision);
    ASSERT_TRUE(vision);
    EXPECT_EQ(vision->projector->filename(), "mmproj-model-f16.gguf");
}

TEST_F(ModelFiles, TheSpeechScanPrefersLargerNamedModels) {
    const auto folder = data / "models" / "whisper";
    EXPECT_FALSE(find_whisper_model(data)) << "no folder";
    sized_file(folder / "ggml-base.bin.part", 10);
    EXPECT_FALSE(find_whisper_model(data)) << "partial downloads never count";
    // One byte is enough: the scan does not compare sizes with the catalog, and an unfamiliar name
    // serves when nothing better is there.
    sized_file(folder / "custom.bin", 1);
    EXPECT_EQ(find_whisper_model(data)->filename(), "custom.bin");
    for (const char* f : {"ggml-base.bin", "ggml-small.bin", "ggml-large-v3-turbo-q5_0.bin"}) sized_file(folder / f, 1);
    EXPECT_EQ(find_whisper_model(data)->filename(), "ggml-large-v3-turbo-q5_0.bin");
    sized_file(folder / "ggml-large-v3.bin", 1);
    EXPECT_EQ(find_whisper_model(data)->filename(), "ggml-large-v3.bin");
    sized_file(folder / "model.BIN", 1);
    EXPECT_EQ(find_whisper_model(data)->filename(), "ggml-large-v3.bin");
}

TEST_F(ModelFiles, TheVisionScanLooksOnlyAtLooseGgufFiles) {
    const auto folder = data / "models" / "llm";
    install_model(data, *get("gemma-3-4b-it"));
    EXPECT_FALSE(find_vision_model_opts(data)) << "catalog models lie in sub-folders";
    // Created in reverse order of name, as are the two models below, so that the order of creation
    // cannot explain the expected alpha.gguf and mmproj-a.gguf.
    sized_file(folder / "mmproj-b.gguf", 1);
    sized_file(folder / "mmproj-a.gguf", 1);
    EXPECT_FALSE(find_vision_model_opts(data)) << "projectors alone";
    sized_file(folder / "zeta.gguf", 1);
    sized_file(folder / "alpha.gguf", 1);
    auto found = find_vision_model_opts(data);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->model.filename(), "alpha.gguf");
    EXPECT_EQ(found->projector->filename(), "mmproj-a.gguf");
}

TEST(ModelMemory, RoundsToTheNearestWholeGiB) {
    const std::uint64_t gib = 1ull << 30;
    // Multiplying before dividing keeps the fraction: 31 halves are 15.5 and round up to 16, 15.49
    // rounds down to 15, and one byte under half gives 0.
    EXPECT_EQ(ram_gb_of(gib * 31 / 2), 16u);           // 15.5 GiB
    EXPECT_EQ(ram_gb_of(gib * 1549 / 100), 15u);       // 15.49 GiB
    EXPECT_EQ(ram_gb_of(gib / 2 - 1), 0u);
    EXPECT_GT(ram_gb(), 0u);
}

TEST_F(ModelFiles, SelectChecksTheModelThenTheRole) {
    Manager m(data);
    struct Case {
        ModelRole role;
        std::optional<std::string> id;
        std::string message;
    };
    // The checks run in order: fit for the role, then installed, then the rule for speech.
    // whisper-base is refused for its missing download here and, once installed below, because
    // speech is chosen automatically.
    const std::vector<Case> refusals = {
        {ModelRole::vision, "whisper-base", "That model does not fit this task."},
        {ModelRole::writing, "no-such", "That model does not fit this task."},
        {ModelRole::writing, "qwen2.5-7b-instruct", "Download the model first."},
        {ModelRole::speech, std::nullopt, "The speech model is chosen automatically."},
        {ModelRole::speech, "whisper-base", "Download the model first."},
        {ModelRole::speech, "gemma-3-4b-it", "That model does not fit this task."},
    };
    for (const auto& c : refusals) {
        auto r = m.select(c.role, c.id);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
    EXPECT_FALSE(fs::exists(data / "models" / "selection.json")) << "a refusal writes nothing";

    install_model(data, *get("whisper-base"));
    EXPECT_EQ(m.select(ModelRole::speech, "whisper-base").error(), "The speech model is chosen automatically.");

    install_model(data, *get("gemma-3-4b-it"));
    install_model(data, *get("qwen2.5-7b-instruct"));
    ASSERT_TRUE(m.select(ModelRole::vision, "gemma-3-4b-it").ok());
    ASSERT_TRUE(m.select(ModelRole::writing, "qwen2.5-7b-instruct").ok());
    // An empty id clears just this role; the vision choice stays.
    ASSERT_TRUE(m.select(ModelRole::writing, std::nullopt).ok());
    EXPECT_EQ(read_selection(), R"({"writing":null,"vision":"gemma-3-4b-it"})");
}

}  // namespace
