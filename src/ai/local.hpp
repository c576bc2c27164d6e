#pragma once
// The client of the local llama-server: picks the installed model that suits
// the request, has the supervisor start or reuse the server for it, and sends
// the request over the server's OpenAI-compatible interface.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/openai.hpp"
#include "ai/types.hpp"
#include "models/mod.hpp"

namespace clipwren::sidecar::server { class Servers; }

namespace clipwren::ai::local {

// A model file and its vision projector, if it has one.
using ModelChoice = models::ModelPaths;

// The installed model a request would use now: for pictures the vision
// model, otherwise the writing model, then a vision model.
std::optional<ModelChoice> choose_model(const std::filesystem::path& data_dir, bool vision);
// The chosen or best installed catalog model of the writing or vision role.
std::optional<ModelChoice> installed_model(const std::filesystem::path& data_dir, bool vision_role);
// A model file found in the local language model folder.
std::optional<ModelChoice> scanned_model(const std::filesystem::path& data_dir);
// A speech recognition model is installed.
bool speech_model_installed(const std::filesystem::path& data_dir);
// The display name of the catalog vision model recommended for this computer.
std::optional<std::string> recommended_vision_model();

// The context size for a model file on this computer.
std::uint32_t context_for(const std::filesystem::path& model);
// The same from the file's size and the computer's memory in whole GiB.
std::uint32_t context_for_sizes(std::uint64_t file_bytes, std::uint64_t ram_gb);

// The arguments llama-server is started with for a model; a caller that starts
// it with the same ones shares the client's server.
std::vector<std::string> server_args(const ModelChoice& choice);

class LocalLlama : public types::LlmProvider {
public:
    LocalLlama(std::filesystem::path data_dir, std::shared_ptr<openai::OpenAiCompat> inner,
               std::shared_ptr<sidecar::server::Servers> servers);

    std::string id() const override { return "local"; }
    bool is_cloud() const override { return false; }
    types::Capabilities capabilities() const override;
    types::ProviderResult<types::Completion> complete(types::CompletionRequest request,
                                                      const types::OnFragment& on_fragment) override;
    types::ProviderResult<std::vector<std::string>> list_models() override;
    // The path of the model file a request without pictures would load.
    std::string text_model() const override;

private:
    std::filesystem::path data_dir_;
    std::shared_ptr<openai::OpenAiCompat> inner_;
    std::shared_ptr<sidecar::server::Servers> servers_;
};

}  // namespace clipwren::ai::local
