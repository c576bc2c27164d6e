/*
 * Chooses a local model file, has a llama-server started or reused for it, and sends the request
 * through an OpenAI-compatible client. The free functions look the model up in the data folder on
 * each call, so a newly installed model counts from the next request without any state to refresh.
 * LocalLlama::complete turns the choice into server arguments, takes a lease on a server with
 * those arguments, and passes the lease's address and key to the inner client. A stop request is
 * checked between these steps so that a cancel is not reported as a server failure.
 */
#include "ai/local.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "models/catalog.hpp"
#include "models/manager.hpp"
#include "sidecar/server.hpp"

namespace clipwren::ai::local {

namespace fs = std::filesystem;
using types::ProviderError;

std::optional<ModelChoice> installed_model(const fs::path& data_dir, bool vision_role) {
    return models::manager::resolve(data_dir, vision_role ? models::catalog::ModelRole::vision
                                                          : models::catalog::ModelRole::writing);
}

std::optional<ModelChoice> scanned_model(const fs::path& data_dir) { return models::find_vision_model_opts(data_dir); }

bool speech_model_installed(const fs::path& data_dir) { return models::find_whisper_model(data_dir).has_value(); }

std::optional<std::string> recommended_vision_model() {
    const auto* m = models::catalog::recommended(models::catalog::ModelRole::vision, models::manager::ram_gb());
    if (m == nullptr) return std::nullopt;
    return m->name;
}

// Pictures need a vision model, so the writing model is not tried for them. Text goes from the
// writing model to the vision model and last to a scanned file. With only a vision model
// installed, both kinds of request therefore get the same file.
std::optional<ModelChoice> choose_model(const fs::path& data_dir, bool vision) {
    if (vision) {
        if (auto m = installed_model(data_dir, true)) return m;
        return scanned_model(data_dir);
    }
    if (auto m = installed_model(data_dir, false)) return m;
    if (auto m = installed_model(data_dir, true)) return m;
    return scanned_model(data_dir);
}

std::vector<std::string> server_args(const ModelChoice& choice) {
    // The context size follows from the file's size and the computer's memory, so an unchanged
    // model gives the same arguments each time, which sharing a server depends on. "-np 1" gives
    // the server a single slot, number 0, the one that complete() names in its requests.
    std::vector<std::string> args = {"-m",  choice.model.string(), "-c", std::to_string(context_for(choice.model)),
                                     "-ngl", "999", "-np", "1", "--no-webui"};
    if (choice.projector) {
        args.push_back("--mmproj");
        args.push_back(choice.projector->string());
    }
    return args;
}

// The larger the file is relative to memory, the smaller the context. On 16 GiB, a 4 GiB file has
// ratio 0.25 and gets 16384, an 8 GiB file has 0.5 and gets 6144, and a 12 GiB file has 0.75 and
// gets 4096. A memory size of 0 counts as 1 GiB, which avoids dividing by zero.
std::uint32_t context_for_sizes(std::uint64_t file_bytes, std::uint64_t ram_gb) {
    const double gib = static_cast<double>(ram_gb == 0 ? 1 : ram_gb);
    const double ratio = static_cast<double>(file_bytes) / (gib * 1024.0 * 1024.0 * 1024.0);
    if (ratio <= 0.30) return 16384;
    if (ratio <= 0.45) return 12288;
    if (ratio <= 0.66) return 6144;
    return 4096;
}

std::uint32_t context_for(const fs::path& model) {
    std::error_code ec;
    // The error_code overload does not throw; a size that cannot be read counts as 0 bytes, which
    // gives the largest context.
    auto size = fs::file_size(model, ec);
    return context_for_sizes(ec ? 0 : static_cast<std::uint64_t>(size), models::manager::ram_gb());
}

LocalLlama::LocalLlama(fs::path data_dir, std::shared_ptr<openai::OpenAiCompat> inner,
                       std::shared_ptr<sidecar::server::Servers> servers)
    : data_dir_(std::move(data_dir)), inner_(std::move(inner)), servers_(std::move(servers)) {}

types::Capabilities LocalLlama::capabilities() const {
    types::Capabilities c;
    // The same order as choose_model() uses for pictures. Without a projector the answer is false,
    // in step with complete(), which refuses pictures in that case.
    auto m = installed_model(data_dir_, true);
    if (!m) m = scanned_model(data_dir_);
    c.vision = m && m->projector;
    return c;
}

types::ProviderResult<types::Completion> LocalLlama::complete(types::CompletionRequest request,
                                                              const types::OnFragment& on_fragment) {
    const bool vision = request.has_image();
    auto choice = choose_model(data_dir_, vision);
    if (!choice) {
        return ProviderError::other(
            vision ? "No local vision model is installed. Download one under AI Model, or choose “ChatGPT or another cloud model”."
                   : "No local writing model is installed yet. Download one under AI Model, or choose “ChatGPT or another cloud model”.");
    }
    if (vision && !choice->projector) {
        return ProviderError::other(
            "The installed local model cannot read images (no vision projector). Install a vision model under AI "
            "Model.");
    }
    if (request.stop_requested()) return types::stopped();
    auto args = server_args(*choice);
    if (!servers_) return ProviderError::server("the local model server cannot be started");
    // A pause or cancel also ends the wait for the server: its start, its
    // slot, and the work on another model it must wait for.
    auto lease = servers_->ensure(sidecar::Sidecar::llama_server, std::move(args), "/health", true,
                                  [&request] { return request.stop_requested(); });
    if (!lease.ok()) {
        // A stop during the wait also ends in a failed lease, so it is told apart here from a real
        // start failure.
        if (request.stop_requested()) return types::stopped();
        return ProviderError::server(lease.error());
    }
    if (request.stop_requested()) return types::stopped();
    // The lease keeps the server from being reaped until the reply is read.
    // Every request goes to the server's one slot with its prompt cache on, so
    // a prompt that starts like the one before it reads only its new end.
    static const nlohmann::json kSlot = {{"cache_prompt", true}, {"id_slot", 0}};
    // Address and key come from the lease, hence complete_at() and not complete(). The request may
    // be moved only now, because the stop callback above refers to it.
    return inner_->complete_at(lease.value().base_url + "/v1", lease.value().api_key, std::move(request),
                               on_fragment, &kSlot);
}

std::string LocalLlama::text_model() const {
    auto m = choose_model(data_dir_, false);
    return m ? m->model.string() : std::string();
}

types::ProviderResult<std::vector<std::string>> LocalLlama::list_models() {
    std::vector<std::string> out;
    // At most one name, the file that a text request would load; text_model() gives the full path
    // of the same choice.
    if (auto m = choose_model(data_dir_, false); m && m->model.has_filename()) out.push_back(m->model.filename().string());
    return out;
}

}  // namespace clipwren::ai::local
