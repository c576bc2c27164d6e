#pragma once
// The local model manager: where model files lie, which model each role
// uses, the user's choice, resumable downloads and the model list.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/mod.hpp"
#include "models/catalog.hpp"
#include "models/mod.hpp"
#include "util/result.hpp"

namespace clipwren::models::manager {

using catalog::Catalog;
using catalog::CatalogModel;
using catalog::ModelRole;

// --- files, selection and resolution ----------------------------------------------

// models/whisper/<file> for a speech model, models/llm/<id>/<file> otherwise.
std::filesystem::path file_path(const std::filesystem::path& data_dir, const CatalogModel& model,
                                const std::string& file);
// The file being downloaded: the extension replaced by "<extension>.part".
std::filesystem::path part_path(const std::filesystem::path& final_path);

// Every file present with exactly its catalog size.
bool is_installed(const std::filesystem::path& data_dir, const CatalogModel& model);
std::optional<ModelPaths> model_files(const std::filesystem::path& data_dir, const CatalogModel& model);

struct Selection {
    std::optional<std::string> writing;
    std::optional<std::string> vision;
    bool operator==(const Selection&) const = default;
};

Selection load_selection(const std::filesystem::path& data_dir);
// Written to a temporary file and renamed over selection.json.
Result<void, std::string> save_selection(const std::filesystem::path& data_dir, const Selection& selection);

// Total memory in whole GiB, rounded to nearest.
std::uint64_t ram_gb();
std::uint64_t ram_gb_of(std::uint64_t bytes);

// The model files jobs use for the role: the chosen model when it is
// installed, else the best installed one of the role.
std::optional<ModelPaths> resolve(const std::filesystem::path& data_dir, ModelRole role);
std::optional<ModelPaths> resolve_in(Catalog catalog, const std::filesystem::path& data_dir, ModelRole role);

// --- downloads -------------------------------------------------------------------------

// The shared record of one model's latest download.
struct Download {
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<bool> cancel{false};
    std::atomic<bool> finished{false};

    std::optional<std::string> error() const;
    void set_error(std::string message);

private:
    mutable std::mutex mu_;
    std::optional<std::string> error_;
};

struct DownloadOptions {
    std::chrono::milliseconds connect_timeout{20000};
    // The longest wait for the response head and for each next piece of the body.
    std::chrono::milliseconds read_timeout{60000};
    long max_redirects = 10;
};

// The body of a download task: fetches each missing file of the model.
Result<void, std::string> download_model(const std::filesystem::path& data_dir, const CatalogModel& model,
                                         Download& record, const DownloadOptions& options = {});

// The refusal of a start when the disk lacks room, or nothing.
std::optional<std::string> space_refusal(const CatalogModel& model, std::uint64_t needed,
                                         std::optional<double> free_bytes);

// --- the model list ----------------------------------------------------------------------

enum class InstallStatus { not_installed, downloading, installed, paused };

struct Hardware {
    std::uint32_t ram_gb = 0;
    double free_disk_gb = 0;
    std::string os;
    std::string arch;
};

struct ModelView {
    std::string id;
    std::string name;
    ModelRole role = ModelRole::speech;
    std::string description;
    std::uint8_t quality = 0;
    std::uint32_t min_ram_gb = 0;
    double size_bytes = 0;
    bool fits = false;
    bool recommended = false;
    InstallStatus status = InstallStatus::not_installed;
    double downloaded_bytes = 0;
    std::optional<std::string> error;
    bool in_use = false;
};

// Which roles a job finds a model for, catalog or not, as the job checks do.
struct Usable {
    bool speech = false;
    bool writing = false;
    bool vision = false;
};

struct LocalModels {
    Hardware hardware;
    std::vector<ModelView> models;
    Usable usable;
};

std::string_view wire_name(InstallStatus s);
nlohmann::ordered_json to_json(const LocalModels& m);

// --- the manager ---------------------------------------------------------------------------

struct ManagerOptions {
    // The catalog the manager serves; the built-in one unless a test gives its own.
    std::optional<std::vector<CatalogModel>> catalog;
    std::function<std::uint64_t()> ram_gb;
    std::function<std::optional<double>(const std::filesystem::path&)> free_bytes;
    DownloadOptions download;
    // Where the manager remembers that the user deleted a model of a role, so
    // that start-up never fetches one of that role again on its own.
    std::optional<db::Db> settings;
};

// The settings key that lists the roles ("writing", "vision") whose model the
// user deleted.
inline constexpr std::string_view kDeletedRolesKey = "deleted_model_roles";

class Manager {
public:
    static std::shared_ptr<Manager> create(const std::filesystem::path& data_dir, ManagerOptions options = {});
    // Starts downloads of the recommended model of each role, each only when
    // no model of its role is installed and the user never deleted one.
    static void install_best(std::shared_ptr<Manager> manager,
                             std::vector<ModelRole> roles = {ModelRole::writing, ModelRole::vision});
    // The same, on a task of its own that stop() waits for.
    static void spawn_installer(const std::shared_ptr<Manager>& manager,
                                std::vector<ModelRole> roles = {ModelRole::writing, ModelRole::vision});
    // Starts a download task for the model; returns at once.
    static Result<void, std::string> start(const std::shared_ptr<Manager>& manager, const std::string& id);

    explicit Manager(std::filesystem::path data_dir, ManagerOptions options = {});
    const std::filesystem::path& data_dir() const { return data_dir_; }
    Catalog catalog() const;

    void cancel(const std::string& id);
    Result<void, std::string> delete_model(const std::string& id);
    Result<void, std::string> select(ModelRole role, const std::optional<std::string>& id);
    LocalModels view() const;

    // For the program's exit: no download starts from here on, the running
    // ones are cancelled (their partial files stay for a later resume), and
    // it waits up to `wait` for them and the installer to end.
    void stop(std::chrono::milliseconds wait = std::chrono::seconds(5));

    // The record of the model's latest download, if any.
    std::shared_ptr<Download> record(const std::string& id) const;

private:
    std::uint64_t memory_gb() const;
    std::optional<double> free_bytes() const;
    Result<std::vector<std::string>, std::string> deleted_roles() const;
    Result<void, std::string> remember_deleted(ModelRole role) const;

    std::filesystem::path data_dir_;
    ManagerOptions options_;
    // Counts a task of this manager's as running, unless stopping has begun.
    bool enter_task();
    void leave_task();

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Download>> downloads_;
    bool stopping_ = false;
    std::size_t tasks_ = 0;  // installer and download tasks still running
    std::condition_variable idle_;
};

}  // namespace clipwren::models::manager
