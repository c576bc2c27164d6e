/*
 * Downloads catalog models, tracks the user's choices and finds the files a role runs on.
 * Manager::start checks the model and the free space, then a detached task runs download_model,
 * which fills a partial file next to each missing file and moves it into place once its size is
 * right. Task and callers share a Download record, while mu_ guards the map of records, the task
 * count and the stopping flag. Whether a model is installed is not stored anywhere but read from
 * file sizes. After stop begins, new tasks are refused.
 */
#include "models/manager.hpp"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "proc/mod.hpp"
#include "sidecar/mod.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "util/files.hpp"

namespace clipwren::models::manager {

namespace fs = std::filesystem;
using proc::os_error_text;

namespace {

// A start refused because the program is on its way out.
constexpr const char* kClosing = "Clipwren is closing.";

// A missing or unreadable file counts as nothing kept, so its download begins at the first byte.
std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Compares the length only, not the content. An error must not look like a match, hence the test
// of ec before n is used.
bool complete(const fs::path& p, std::uint64_t size) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return !ec && n == size;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Decimal gigabytes, unlike the binary ones of ram_gb_of: 1929903264 bytes reads "1.9".
std::string gb(double bytes) { return fmt::format("{:.1f}", bytes / 1e9); }

// "bytes 100-999/1000" -> 100.
std::optional<std::uint64_t> range_start(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    std::string_view v = *header;
    if (v.rfind("bytes ", 0) != 0) return std::nullopt;
    v.remove_prefix(6);
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
    if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
    return n;
}

constexpr const char* kDiskFull =
    "The disk is full, so the model file could not be written. Free some space on the disk, then try again.";

// A user over their disk quota gets the same advice as one with a full disk.
bool disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

// A write to the models folder that failed; a full disk says so.
std::string write_failure(int error) {
    if (disk_full(error)) return kDiskFull;
    return "could not write the model file: " + os_error_text(error);
}

// "bytes 100-999/1000" -> 1000; none for "*" or a header that does not read.
std::optional<std::uint64_t> range_total(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    const auto slash = header->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string_view v = text::trim_ascii(std::string_view(*header).substr(slash + 1));
    // Any number of up to 19 digits fits in 64 bits, so stoull cannot throw for being out of
    // range. The digits-only test also keeps out signs, which stoull would accept.
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoull(std::string(v));
}

std::string other_file(std::uint64_t total, std::uint64_t size) {
    return fmt::format("The download server's file is {} bytes, not the {} bytes of this model, so it is another "
                       "file. What was downloaded of it was removed. Try again later; if this stays, the server no "
                       "longer offers this model.",
                       total, size);
}

std::string oversized(std::uint64_t size) {
    return fmt::format("The download server sent more than the model's {} bytes, so what it sent cannot be the "
                       "model and was removed. Try again later.",
                       size);
}

// A length header past what the file still needs.
bool longer_than(const std::optional<std::string>& length, std::uint64_t left) {
    // A missing or unreadable length does not stop the download; on_chunk still counts the bytes
    // as they arrive.
    if (!length) return false;
    const std::string_view v = text::trim_ascii(*length);
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::stoull(std::string(v)) > left;
}

// Downloads one catalog file into its partial file, resuming from `have` bytes.
Result<void, std::string> fetch_file(const catalog::CatalogFile& file, const fs::path& part, std::uint64_t have,
                                     std::uint64_t done, Download& record, const DownloadOptions& options) {
    // The second pass runs only after a kept part proved unusable and was removed. It starts with
    // have at 0, so it asks for the whole file and cannot end in another restart.
    for (int attempt = 0; attempt < 2; ++attempt) {
        http::Request req;
        req.url = file.url;
        if (have > 0) req.range_start = have;
        req.connect_timeout = options.connect_timeout;
        req.stall_timeout = options.read_timeout;
        req.redirects = http::Redirects::https_only;
        req.max_redirects = options.max_redirects;
        // The same flag that Manager::cancel and Manager::stop set, so a cancel can also reach the
        // transfer between chunks.
        req.cancel_flag = &record.cancel;

        int fd = -1;
        bool head_seen = false;
        bool stale_part = false;
        // The resumed answer did not start where the part ends.
        bool restart = false;
        // The resumed answer belongs to a file of another size.
        std::optional<std::uint64_t> wrong_total;
        // A body past the file's size: what is on disk can never become the file.
        bool too_long = false;
        // Bytes of this file in the part, including those kept from before; on_chunk measures the
        // room left from it.
        std::uint64_t in_file = 0;
        std::optional<std::string> failure;
        // Judges the answer before anything is written. Each refusal sets one of the variables
        // above, which the code after the stream reads to choose between a retry and an error. The
        // part is opened only after an answer is accepted, so until then the kept bytes stay
        // untouched.
        auto on_head = [&](const http::Response& head) {
            head_seen = true;
            const long status = head.status;
            if (status == 416 && have > 0) {
                // The server's file is shorter than what we kept: that part is stale.
                stale_part = true;
                return false;
            }
            if (status < 200 || status > 299) {
                failure = "The download server refused the file (" + http::status_text(status) + "). Try again later.";
                return false;
            }
            if (have > 0 && status != 206) {
                // The body is now the whole file. With have at 0 the open below truncates;
                // appending would put a full copy behind the kept bytes.
                have = 0;  // the server ignored the range: start over
            } else if (have > 0) {
                // The part kept only goes on with the same file: its total must be the model's.
                const auto range = head.header("content-range");
                // A total given as "*" or not readable passes here, and the start of the range is
                // still checked.
                if (auto total = range_total(range); total && *total != file.size_bytes) {
                    wrong_total = *total;
                    return false;
                }
                // With 500 bytes kept, a range from 500 is appended and one from 0 replaces the
                // part within this same request. A range from 300, or one that does not read,
                // leads to a new request for the whole file.
                auto start = range_start(range);
                if (start && *start == 0) {
                    have = 0;
                } else if (!start || *start != have) {
                    // A server that cannot go on where the download stopped: the whole file again.
                    restart = true;
                    return false;
                }
            }
            // Cannot wrap below zero, because download_model calls this only with a part shorter
            // than the file. With 400 of 1000 bytes kept, a length of 600 passes and 601 is
            // refused.
            if (longer_than(head.header("content-length"), file.size_bytes - have)) {
                too_long = true;
                return false;
            }
            fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (have > 0 ? O_APPEND : O_TRUNC), 0644);
            if (fd < 0) {
                failure = write_failure(errno);
                return false;
            }
            in_file = have;
            // Progress covers the whole model: done is the size of its files already complete, and
            // have is what this one starts with.
            record.downloaded.exchange(done + have);
            return true;
        };
        auto on_chunk = [&](std::string_view piece) {
            // The part stays on disk after a cancel, so a later start can resume from it.
            if (record.cancel.load()) {
                failure = "cancelled";
                return false;
            }
            // Nothing past the size is written: a server (or a proxy) that keeps
            // sending would otherwise fill the disk.
            if (piece.size() > file.size_bytes - in_file) {
                too_long = true;
                return false;
            }
            std::size_t written = 0;
            // A write may take only some of the bytes, and a signal may interrupt it before it
            // takes any; both cases go round again with what is left.
            while (written < piece.size()) {
                ssize_t n = ::write(fd, piece.data() + written, piece.size() - written);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failure = n < 0 ? write_failure(errno) : std::string("could not write the model file: no bytes were written");
                    return false;
                }
                written += static_cast<std::size_t>(n);
                in_file += static_cast<std::size_t>(n);
                // Counted after each write, so the progress shown does not run ahead of what the
                // system accepted.
                record.downloaded.fetch_add(static_cast<std::size_t>(n));
            }
            return true;
        };

        auto result = http::stream(req, on_head, on_chunk);
        if (fd >= 0) {
            const int rc = ::close(fd);
            // Some file systems report a failed write only at close. An earlier problem takes
            // precedence, as it is the cause the user should hear about.
            if (rc != 0 && result.ok() && !failure && !too_long) return err(write_failure(errno));
        }
        // This and the next case come before the cancel and error returns because their part must
        // be removed. Left in place, it would be resumed by the next start.
        if (too_long) {
            remove_quietly(part);
            record.downloaded.exchange(done);
            log::warn("models::manager", "the download of {} went past its size of {} bytes", file.url, file.size_bytes);
            return err(oversized(file.size_bytes));
        }
        if (wrong_total) {
            remove_quietly(part);
            record.downloaded.exchange(done);
            log::warn("models::manager", "the download server names {} bytes for {} of {} bytes", *wrong_total, file.url,
                      file.size_bytes);
            return err(other_file(*wrong_total, file.size_bytes));
        }
        if (restart) {
            // have still holds the byte that was asked for, since on_head leaves it alone when it
            // sets restart.
            log::warn("models::manager", "the download server did not go on at byte {} of {}: starting over", have,
                      file.url);
        }
        if (stale_part || restart) {
            remove_quietly(part);
            have = 0;
            continue;
        }
        // Tested before failure and the stream's result, so a cancelled download gives the same
        // text wherever the cancel was noticed.
        if (record.cancel.load()) return err(std::string("cancelled"));
        if (failure) return err(*failure);
        if (!result.ok()) {
            // The user sees a sentence; curl's own words go to the log.
            log::warn("models::manager", "download of {} failed: {}", file.url, result.error().message);
            // An answer had begun, so the break came during the transfer. The part is not removed
            // on this path, which is what makes the promise to go on true.
            if (head_seen) {
                return err(std::string("The download stopped before it was complete: the connection to the download "
                                       "server broke. Try again; it goes on where it stopped."));
            }
            if (result.error().kind == http::ErrorKind::connect) {
                return err(std::string("Clipwren could not reach the download server. Check that this computer is "
                                       "online, then try again."));
            }
            if (result.error().kind == http::ErrorKind::timeout) {
                return err(std::string("The download server did not answer in time. Check that this computer is "
                                       "online, then try again."));
            }
            return err("The download could not start (" + result.error().message + "). Try again later.");
        }
        // Success here means that the transfer ended without an error, not that the file is whole;
        // download_model checks the size on disk.
        return ok_v;
    }
    return err("The download server refused the file (" + http::status_text(416) + "). Try again later.");
}

}  // namespace

// --- files, selection and resolution ----------------------------------------------

fs::path file_path(const fs::path& data_dir, const CatalogModel& model, const std::string& file) {
    // Speech files share one folder, while other models get a folder per id, so two of them may
    // use the same file name. Deletion relies on this split.
    if (model.role == ModelRole::speech) return data_dir / "models" / "whisper" / file;
    return data_dir / "models" / "llm" / model.id / file;
}

// "ggml-base.bin" becomes "ggml-base.bin.part", and a name without an extension, such as "model",
// becomes "model.bin.part". The part lies in the final file's own folder, so the finished download
// needs only a rename there.
fs::path part_path(const fs::path& final_path) {
    std::string ext = final_path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (ext.empty() || text::lossy_utf8(ext) != ext) ext = "bin";
    fs::path p = final_path;
    p.replace_extension(ext + ".part");
    return p;
}

// A vision model without its projector is not installed, even when its main file is complete.
bool is_installed(const fs::path& data_dir, const CatalogModel& model) {
    for (const auto& f : model.files) {
        if (!complete(file_path(data_dir, model, f.file), f.size_bytes)) return false;
    }
    return true;
}

// Tells the two kinds of file apart by name, not by position, and takes the first of each. The
// projector may be absent, but without a main file there is no result.
std::optional<ModelPaths> model_files(const fs::path& data_dir, const CatalogModel& model) {
    if (!is_installed(data_dir, model)) return std::nullopt;
    std::optional<fs::path> main;
    std::optional<fs::path> projector;
    for (const auto& f : model.files) {
        if (!catalog::is_projector(f.file) && !main) main = file_path(data_dir, model, f.file);
        if (catalog::is_projector(f.file) && !projector) projector = file_path(data_dir, model, f.file);
    }
    if (!main) return std::nullopt;
    return ModelPaths{*main, projector};
}

// A missing or malformed file means no choice at all, never an error: the program then falls back
// to automatic selection. Unknown keys are skipped, and null stands for no choice.
Selection load_selection(const fs::path& data_dir) {
    auto text = files::read_bytes(data_dir / "models" / "selection.json");
    if (!text.ok()) return {};
    auto parsed = json::parse(*text);
    if (!parsed.ok() || !parsed->is_object()) return {};
    Selection sel;
    bool seen_writing = false, seen_vision = false;
    for (const auto& m : parsed->members()) {
        const bool writing = m.key == "writing";
        if (!writing && m.key != "vision") continue;
        bool& seen = writing ? seen_writing : seen_vision;
        // A repeated key leaves it unclear which value counts, so the whole selection is dropped,
        // including a valid choice for the other role.
        if (seen) return {};
        seen = true;
        if (m.value.is_null()) continue;
        if (!m.value.is_string()) return {};
        (writing ? sel.writing : sel.vision) = m.value.as_string();
    }
    return sel;
}

Result<void, std::string> save_selection(const fs::path& data_dir, const Selection& selection) {
    const fs::path folder = data_dir / "models";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(ec.message());
    nlohmann::ordered_json j;
    // Both keys are always written, with null for no choice, which load_selection reads back as an
    // empty value.
    j["writing"] = selection.writing ? nlohmann::ordered_json(*selection.writing) : nlohmann::ordered_json(nullptr);
    j["vision"] = selection.vision ? nlohmann::ordered_json(*selection.vision) : nlohmann::ordered_json(nullptr);
    const std::string text = j.dump();

    return files::write_bytes(folder / "selection.json", text);
}

// Rounds to the nearest whole GiB by adding half of one before the shift. The system reports a
// little less than the memory fitted: 15.6 GiB becomes 16, so a model that needs 16 still
// qualifies, while 15.4 becomes 15.
std::uint64_t ram_gb_of(std::uint64_t bytes) { return (bytes + (std::uint64_t{1} << 29)) >> 30; }

std::uint64_t ram_gb() {
    struct sysinfo si {};
    // With 0 for unknown memory, every model that states a need is left out of the
    // recommendations.
    if (::sysinfo(&si) != 0) return 0;
    // totalram is counted in units of mem_unit bytes. The cast makes the product 64 bits wide
    // where the field itself is narrower.
    return ram_gb_of(static_cast<std::uint64_t>(si.totalram) * si.mem_unit);
}

// The stored choice wins as long as it is in the catalog, has this role and is fully installed.
// Otherwise the best installed model is used, so a stale choice does not leave the role without
// one. Speech has no stored choice.
std::optional<ModelPaths> resolve_in(Catalog catalog, const fs::path& data_dir, ModelRole role) {
    if (role != ModelRole::speech) {
        const Selection sel = load_selection(data_dir);
        const auto& choice = role == ModelRole::writing ? sel.writing : sel.vision;
        if (choice) {
            const CatalogModel* m = catalog::get_in(catalog, *choice);
            if (m != nullptr && m->role == role) {
                if (auto files = model_files(data_dir, *m)) return files;
            }
        }
    }
    const CatalogModel* best = nullptr;
    for (const auto& m : catalog) {
        if (m.role != role || !is_installed(data_dir, m)) continue;
        // Memory need plays no part here, unlike in recommended_in: among installed models quality
        // decides, and the later row wins a tie.
        if (best == nullptr || m.quality >= best->quality) best = &m;
    }
    if (best == nullptr) return std::nullopt;
    return model_files(data_dir, *best);
}

std::optional<ModelPaths> resolve(const fs::path& data_dir, ModelRole role) {
    return resolve_in(catalog::builtin(), data_dir, role);
}

// --- downloads ---------------------------------------------------------------------------

std::optional<std::string> Download::error() const {
    // The download task may be setting the text while another thread reads it, so the lock covers
    // the copy returned here.
    std::lock_guard lk(mu_);
    return error_;
}

void Download::set_error(std::string message) {
    std::lock_guard lk(mu_);
    error_ = std::move(message);
}

// Takes the files in order and skips those already complete. A model that failed at its projector
// therefore goes on with the projector alone.
Result<void, std::string> download_model(const fs::path& data_dir, const CatalogModel& model, Download& record,
                                         const DownloadOptions& options) {
    // Counted before the loop, so progress includes every finished file from the start. With files
    // of 900 and 100 bytes and only the second in place, it begins at 100.
    std::uint64_t done = 0;
    for (const auto& f : model.files) {
        if (complete(file_path(data_dir, model, f.file), f.size_bytes)) done += f.size_bytes;
    }
    record.downloaded.exchange(done);

    for (const auto& f : model.files) {
        const fs::path final_path = file_path(data_dir, model, f.file);
        if (complete(final_path, f.size_bytes)) continue;
        std::error_code ec;
        fs::create_directories(final_path.parent_path(), ec);
        if (ec && disk_full(ec.value())) return err(std::string(kDiskFull));
        if (ec) return err("could not create the models folder: " + ec.message());

        const fs::path part = part_path(final_path);
        std::uint64_t have = size_or_zero(part);
        // A part longer than the file cannot be its beginning, and the subtraction in fetch_file
        // needs a part that is shorter.
        if (have > f.size_bytes) {
            remove_quietly(part);
            have = 0;
        }
        // A part of exactly the right size was fetched earlier but not moved into place. It needs
        // no request and goes straight to the steps below.
        if (have < f.size_bytes) CW_TRY(fetch_file(f, part, have, done, record, options));

        // Measured on disk again, because a connection can end cleanly before the whole file has
        // arrived.
        const std::uint64_t got = size_or_zero(part);
        if (got != f.size_bytes) {
            remove_quietly(part);
            record.downloaded.exchange(done);
            return err(fmt::format("the downloaded file is {} bytes but {} bytes were expected. Try again.", got,
                                   f.size_bytes));
        }
        // On disk before it takes its name: a crash never leaves a short model that looks installed.
        if (auto placed = files::move_into_place(part, final_path); !placed.ok()) {
            return err("could not finish the download: " + placed.error());
        }
        done += f.size_bytes;
        record.downloaded.exchange(done);
    }
    return ok_v;
}

// Unknown free space does not block a download; a disk that fills up is then reported by the
// failed write.
std::optional<std::string> space_refusal(const CatalogModel& model, std::uint64_t needed,
                                         std::optional<double> free_bytes) {
    if (!free_bytes) return std::nullopt;
    const double n = static_cast<double>(needed);
    // Asks for 5% and 2 GB on top of the download, so the disk is not filled to the brim. For
    // 4683074240 bytes that makes about 6.9 GB.
    if (*free_bytes >= 1.05 * n + 2e9) return std::nullopt;
    return fmt::format("Not enough free disk space: {} needs about {} GB and {} GB is free.", model.name, gb(n),
                       gb(*free_bytes));
}

// --- the manager -------------------------------------------------------------------------

std::shared_ptr<Manager> Manager::create(const fs::path& data_dir, ManagerOptions options) {
    // Shared ownership lets a detached task hold the manager, which stays alive until the last
    // task is done with it.
    return std::make_shared<Manager>(data_dir, std::move(options));
}

Manager::Manager(fs::path data_dir, ManagerOptions options)
    : data_dir_(std::move(data_dir)), options_(std::move(options)) {}

Catalog Manager::catalog() const {
    if (options_.catalog) return *options_.catalog;
    return catalog::builtin();
}

std::uint64_t Manager::memory_gb() const { return options_.ram_gb ? options_.ram_gb() : ram_gb(); }

std::optional<double> Manager::free_bytes() const {
    if (options_.free_bytes) return options_.free_bytes(data_dir_);
    auto disk = sidecar::disk_info(data_dir_);
    if (!disk) return std::nullopt;
    return disk->free_bytes;
}

// Returns a shared pointer, so the caller's record remains usable after delete_model erases it
// from the map.
std::shared_ptr<Download> Manager::record(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = downloads_.find(id);
    return it == downloads_.end() ? nullptr : it->second;
}

// Success means that the model is installed, already downloading or now started, not that a
// download finished. How it ends is found in the record.
Result<void, std::string> Manager::start(const std::shared_ptr<Manager>& self, const std::string& id) {
    const CatalogModel* model = catalog::get_in(self->catalog(), id);
    if (model == nullptr) return err(std::string("Unknown model."));
    if (is_installed(self->data_dir_, *model)) return ok_v;
    // Reads downloads_, so callers must hold mu_.
    auto running = [&] {
        auto it = self->downloads_.find(id);
        return it != self->downloads_.end() && !it->second->finished.load();
    };
    {
        std::lock_guard lk(self->mu_);
        // A cheap early way out. The lock is released again for the disk work below, so the same
        // test is repeated before the record goes in.
        if (running()) return ok_v;
    }
    std::uint64_t partial = 0;
    // Bytes in partial files already take up their space, so only the rest is asked for: 400 of
    // 1000 bytes kept leaves 600.
    for (const auto& f : model->files) partial += size_or_zero(part_path(file_path(self->data_dir_, *model, f.file)));
    const std::uint64_t total = model->total_bytes();
    // The sizes are unsigned, so without this test leftovers larger than the model would wrap to a
    // huge need.
    const std::uint64_t needed = partial >= total ? 0 : total - partial;
    if (auto refusal = space_refusal(*model, needed, self->free_bytes())) return err(*refusal);

    auto record = std::make_shared<Download>();
    {
        std::lock_guard lk(self->mu_);
        // Checked under the same lock that adds the record and the task. A start therefore either
        // sees stopping_ or is seen by stop, which cancels and waits for it.
        if (self->stopping_) return err(std::string(kClosing));
        if (running()) return ok_v;
        // Replaces the record of an earlier finished try, and with it that try's error.
        self->downloads_[id] = record;
        ++self->tasks_;
    }
    try {
        // The task owns a copy of the row and a share in the manager and the record, so it depends
        // on nothing of the caller's.
        tasks::spawn_detached("model download " + id, [self, model = *model, record] {
            auto r = download_model(self->data_dir_, model, *record, self->options_.download);
            // The order matters: view drops a finished record without an error, so the error must
            // be there before finished is set. A cancel is no error and leaves none.
            if (!r.ok() && !record->cancel.load()) record->set_error(r.error());
            record->finished.store(true);
            self->leave_task();
        });
    } catch (const std::exception& e) {
        // The task never ran, so its closing steps are done here. Without them the record would
        // look like a running download for good, and stop would wait for a task that does not
        // exist.
        record->set_error(std::string("The download could not start: ") + e.what());
        record->finished.store(true);
        self->leave_task();
        return err(record->error().value());
    }
    return ok_v;
}

// Each true must be matched by exactly one leave_task, or stop waits until its time runs out.
bool Manager::enter_task() {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    ++tasks_;
    return true;
}

void Manager::leave_task() {
    std::lock_guard lk(mu_);
    if (--tasks_ == 0) idle_.notify_all();
}

void Manager::spawn_installer(const std::shared_ptr<Manager>& manager, std::vector<ModelRole> roles) {
    // While the program is closing this does nothing, without an error.
    if (!manager->enter_task()) return;
    try {
        tasks::spawn_detached("model installer", [manager, roles = std::move(roles)] {
            // A destructor gives the task back even when install_best throws.
            struct Leave {
                Manager& m;
                ~Leave() { m.leave_task(); }
            } leave{*manager};
            install_best(manager, roles);
        });
    } catch (...) {
        // The task was not started, so its Leave object never existed and the count is given back
        // here.
        manager->leave_task();
        throw;
    }
}

// Raises stopping_ first so that no new task can enter, then cancels the running ones. The wait
// releases mu_, which the tasks need in leave_task. After a timeout the remaining tasks simply run
// on.
void Manager::stop(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    stopping_ = true;
    for (auto& [id, record] : downloads_) {
        if (!record->finished.load()) record->cancel.store(true);
    }
    // The condition is tested before waiting, so with no tasks this returns at once.
    if (!idle_.wait_for(lk, wait, [this] { return tasks_ == 0; })) {
        log::warn("models::manager", "{} model task(s) still running at exit", tasks_);
    }
}

// Only raises the flag and does not wait; the task ends when it next looks. An unknown id is
// ignored.
void Manager::cancel(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = downloads_.find(id);
    if (it != downloads_.end()) it->second->cancel.store(true);
}

// No settings store and no stored value both mean that nothing was deleted. A value that cannot be
// read is an error instead, so that install_best does not download something the user removed.
Result<std::vector<std::string>, std::string> Manager::deleted_roles() const {
    if (!options_.settings) return std::vector<std::string>{};
    auto stored = options_.settings->get_setting(kDeletedRolesKey);
    if (!stored.ok()) return err(stored.error().text());
    if (!*stored) return std::vector<std::string>{};
    auto parsed = json::read_text<std::vector<std::string>>(**stored, json::read_string_list);
    if (!parsed.ok()) return err(parsed.error().text());
    return std::move(parsed).value();
}

// Remembers the role, not the model: after one writing model is deleted, no writing model is
// downloaded automatically. Speech is not recorded, and a role already listed is not added twice.
Result<void, std::string> Manager::remember_deleted(ModelRole role) const {
    if (!options_.settings || role == ModelRole::speech) return ok_v;
    CW_TRY_ASSIGN(auto roles, deleted_roles());
    const std::string name(catalog::wire_name(role));
    if (std::find(roles.begin(), roles.end(), name) != roles.end()) return ok_v;
    roles.push_back(name);
    auto saved = options_.settings->set_setting(kDeletedRolesKey, json::dump(nlohmann::ordered_json(roles)));
    if (!saved.ok()) return err(saved.error().text());
    return ok_v;
}

Result<void, std::string> Manager::delete_model(const std::string& id) {
    const CatalogModel* model = catalog::get_in(catalog(), id);
    if (model == nullptr) return err(std::string("Unknown model."));
    {
        std::lock_guard lk(mu_);
        auto it = downloads_.find(id);
        // A running task still writes to the part and would put the file back after its removal.
        if (it != downloads_.end() && !it->second->finished.load()) return err(std::string("Stop the download first."));
    }
    // Remembered before anything goes, so that a deleted model never comes back by itself.
    if (auto kept = remember_deleted(model->role); !kept.ok()) {
        return err("The model was not deleted: its deletion could not be saved in the settings (" + kept.error() +
                   "). Try again.");
    }
    for (const auto& f : model->files) {
        const fs::path p = file_path(data_dir_, *model, f.file);
        remove_quietly(p);
        remove_quietly(part_path(p));
    }
    // The speech folder is shared by all speech models, so only a model's own folder is removed.
    if (model->role != ModelRole::speech) {
        std::error_code ec;
        fs::remove(data_dir_ / "models" / "llm" / model->id, ec);  // only when empty
    }
    {
        std::lock_guard lk(mu_);
        // Clears an old failure too, which view would otherwise keep showing for the deleted
        // model.
        downloads_.erase(id);
    }
    Selection sel = load_selection(data_dir_);
    // An empty choice does not equal any id, so only a choice of this very model is cleared.
    // resolve_in then picks the best one still installed.
    if (sel.writing == id) sel.writing.reset();
    if (sel.vision == id) sel.vision.reset();
    return save_selection(data_dir_, sel);
}

// No id clears the choice and returns the role to automatic selection. With an id, the model must
// have the role and be complete on disk, so a choice works at the moment it is saved.
Result<void, std::string> Manager::select(ModelRole role, const std::optional<std::string>& id) {
    Selection sel = load_selection(data_dir_);
    if (id) {
        const CatalogModel* model = catalog::get_in(catalog(), *id);
        if (model == nullptr || model->role != role) return err(std::string("That model does not fit this task."));
        if (!is_installed(data_dir_, *model)) return err(std::string("Download the model first."));
    }
    if (role == ModelRole::speech) return err(std::string("The speech model is chosen automatically."));
    (role == ModelRole::writing ? sel.writing : sel.vision) = id;
    return save_selection(data_dir_, sel);
}

// Starts at most one download per role and does not wait for any. A role is passed over when no
// model fits the memory, when any model of it is installed, or when the user deleted one. With 16
// GB and no writing model, it starts the row with need 16 and quality 4.
void Manager::install_best(std::shared_ptr<Manager> manager, std::vector<ModelRole> roles) {
    const std::uint64_t memory = manager->memory_gb();
    const Catalog rows = manager->catalog();
    const auto declined = manager->deleted_roles();
    // Not knowing what the user deleted counts as a no for every role, and the loop below then
    // starts nothing.
    if (!declined.ok()) log::warn("models::manager", "no model is downloaded at start: {}", declined.error());
    for (ModelRole role : roles) {
        const CatalogModel* best = catalog::recommended_in(rows, role, memory);
        if (best == nullptr || !declined.ok()) continue;
        // The user's own models, and the user's deletions, are left as they are.
        const bool has_one = std::any_of(rows.begin(), rows.end(), [&](const CatalogModel& m) {
            return m.role == role && is_installed(manager->data_dir_, m);
        });
        const std::string name(catalog::wire_name(role));
        if (has_one || std::find(declined->begin(), declined->end(), name) != declined->end()) continue;
        auto r = start(manager, best->id);
        // Closing would refuse every other role as well, so the loop ends without a warning. Other
        // failures concern one model and let the next role have its turn.
        if (!r.ok() && r.error() == kClosing) return;
        if (r.ok()) {
            log::info("models::manager", "downloading the best {} model for this computer: {}",
                      catalog::log_name(role), best->name);
        } else {
            log::warn("models::manager", "could not download {}: {}", best->name, r.error());
        }
    }
}

// Combines the download records with what is on disk into one status per model. The records are
// read under mu_, so none can be added or erased while the list is built.
LocalModels Manager::view() const {
    const std::uint64_t memory = memory_gb();
    const Catalog rows = catalog();
    std::lock_guard lk(mu_);
    const auto writing = resolve_in(rows, data_dir_, ModelRole::writing);
    const auto vision = resolve_in(rows, data_dir_, ModelRole::vision);

    LocalModels out;
    for (const auto& m : rows) {
        ModelView v;
        v.id = m.id;
        v.name = m.name;
        v.role = m.role;
        v.description = m.description;
        v.quality = m.quality;
        v.min_ram_gb = static_cast<std::uint32_t>(m.min_ram_gb);
        // A double holds whole numbers exactly up to 2^53, far above these sizes.
        v.size_bytes = static_cast<double>(m.total_bytes());
        v.fits = memory >= m.min_ram_gb;
        const CatalogModel* rec = catalog::recommended_in(rows, m.role, memory);
        v.recommended = rec != nullptr && rec->id == m.id;

        std::shared_ptr<Download> record;
        if (auto it = downloads_.find(m.id); it != downloads_.end()) {
            // A finished record without an error, from a success or a cancel, is left out, so the
            // files on disk alone decide the status.
            if (!it->second->finished.load() || it->second->error()) record = it->second;
        }
        // What is on disk so far: partial files and the files already complete.
        std::uint64_t present = 0;
        for (const auto& f : m.files) {
            const fs::path p = file_path(data_dir_, m, f.file);
            // With a finished file of 900 bytes and 40 bytes of the next, this adds up to 940, the
            // point from which a new start would go on.
            present += complete(p, f.size_bytes) ? f.size_bytes : size_or_zero(part_path(p));
        }
        const auto error = record ? record->error() : std::nullopt;
        // A model in place counts as installed, also when an earlier download of it failed.
        const bool installed = (!record || error) && is_installed(data_dir_, m);
        if (installed) {
            v.status = InstallStatus::installed;
            v.downloaded_bytes = v.size_bytes;
        } else if (record && error) {
            // A failure resumes only from what is on disk; with nothing there
            // it is a failure to try again, not a pause.
            v.status = present > 0 ? InstallStatus::paused : InstallStatus::not_installed;
            v.downloaded_bytes = static_cast<double>(present);
            v.error = error;
        } else if (record && !record->cancel.load()) {
            v.status = InstallStatus::downloading;
            // Taken from the live counter, so it moves with the writes of the task.
            v.downloaded_bytes = static_cast<double>(record->downloaded.load());
        } else if (is_installed(data_dir_, m)) {
            // Reached when a cancel came too late: the task has not finished yet, but all files
            // are already in place.
            v.status = InstallStatus::installed;
            v.downloaded_bytes = v.size_bytes;
        } else if (present > 0) {
            // Covers a cancelled download, even while its task is still ending, and parts left by
            // an earlier run of the program.
            v.status = InstallStatus::paused;
            v.downloaded_bytes = static_cast<double>(present);
        }
        if (auto files = model_files(data_dir_, m)) {
            // Compared by main file path with what resolve_in picked above, so the mark follows
            // the automatic choice as well as a stored one.
            v.in_use = (writing && files->model == writing->model) || (vision && files->model == vision->model);
        }
        out.models.push_back(std::move(v));
    }

    const auto scanned = find_vision_model_opts(data_dir_);
    out.usable.speech = find_whisper_model(data_dir_).has_value();
    // A vision model is enough for writing, with or without its projector, but a scanned one
    // counts for vision only when it has a projector.
    out.usable.writing = writing || vision || scanned;
    out.usable.vision = vision || (scanned && scanned->projector);

    auto free = free_bytes();
    out.hardware.ram_gb = static_cast<std::uint32_t>(memory);
    // Decimal gigabytes, like the sizes in the refusal text; unknown free space is shown as 0.
    out.hardware.free_disk_gb = free ? *free / 1e9 : 0.0;
    out.hardware.os = sidecar::build_os();
    out.hardware.arch = sidecar::build_arch();
    return out;
}

// --- wire forms -----------------------------------------------------------------------------

std::string_view wire_name(InstallStatus s) {
    switch (s) {
        case InstallStatus::not_installed: return "not_installed";
        case InstallStatus::downloading: return "downloading";
        case InstallStatus::installed: return "installed";
        case InstallStatus::paused: return "paused";
    }
    // Reached only by a value outside the enumerators.
    return "not_installed";
}

// ordered_json keeps keys in the order they are added, so the output has a fixed layout.
nlohmann::ordered_json to_json(const LocalModels& m) {
    nlohmann::ordered_json hw;
    hw["ram_gb"] = m.hardware.ram_gb;
    hw["free_disk_gb"] = m.hardware.free_disk_gb;
    hw["os"] = m.hardware.os;
    hw["arch"] = m.hardware.arch;
    auto list = nlohmann::ordered_json::array();
    for (const auto& v : m.models) {
        nlohmann::ordered_json j;
        j["id"] = v.id;
        j["name"] = v.name;
        j["role"] = std::string(catalog::wire_name(v.role));
        j["description"] = v.description;
        j["quality"] = v.quality;
        j["min_ram_gb"] = v.min_ram_gb;
        j["size_bytes"] = v.size_bytes;
        j["fits"] = v.fits;
        j["recommended"] = v.recommended;
        j["status"] = std::string(wire_name(v.status));
        j["downloaded_bytes"] = v.downloaded_bytes;
        // The key is always present, with null for no error, so a reader need not test whether it
        // exists.
        j["error"] = v.error ? nlohmann::ordered_json(*v.error) : nlohmann::ordered_json(nullptr);
        j["in_use"] = v.in_use;
        list.push_back(std::move(j));
    }
    nlohmann::ordered_json out;
    out["hardware"] = std::move(hw);
    out["usable"] = {{"speech", m.usable.speech}, {"writing", m.usable.writing}, {"vision", m.usable.vision}};
    out["models"] = std::move(list);
    return out;
}

}  // namespace clipwren::models::manager
