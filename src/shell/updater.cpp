/*
 * Looks for a newer version on the update server and installs it over the program's own file.
 * check() fetches a small JSON manifest, compares versions and tests that the signature names the
 * build's key; the Update it returns is what download_and_install() takes. That second step
 * collects the file in memory, verifies it and only then replaces the target. Both methods are
 * const and work from the settings given at construction, and failures come back as sentences for
 * the user.
 */
#include "shell/updater.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shell/minisign.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/log.hpp"

#ifndef CLIPWREN_UPDATE_SERVER
#define CLIPWREN_UPDATE_SERVER ""
#endif
#ifndef CLIPWREN_UPDATE_PUBLIC_KEY
#define CLIPWREN_UPDATE_PUBLIC_KEY ""
#endif

namespace clipwren::shell::updater {
namespace {

// Larger than any build of the program; a bigger answer is no update.
constexpr std::uint64_t kMaxManifestBytes = 1u << 20;
// download_and_install() holds the whole file in memory until its signature has been checked, so
// this limit, 1 GiB, also matters for memory.
constexpr std::uint64_t kMaxUpdateBytes = 1ull << 30;

// The search resumes behind the inserted text, so a value that itself contains `what` is not
// expanded again. `what` must not be empty: an empty pattern matches everywhere and the loop would
// not end.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// Splits a dotted version into numbers, dropping one leading "v": "v1.10.0" gives {1, 10, 0}. An
// empty part or a non-digit makes the whole version unreadable, so "1..2" and "1.2-beta" give
// none.
std::optional<std::vector<unsigned long>> numbers(std::string_view v) {
    std::vector<unsigned long> out;
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    while (true) {
        auto dot = v.find('.');
        auto part = v.substr(0, dot);
        // Nine digits is at most 999,999,999, which fits an unsigned long of any size, so
        // std::stoul below cannot throw.
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        out.push_back(std::stoul(std::string(part)));
        if (dot == std::string_view::npos) return out;
        v.remove_prefix(dot + 1);
    }
}

std::string send_failure(const http::Error& e) {
    switch (e.kind) {
        case http::ErrorKind::connect: return "Could not connect to the update server: " + e.message;
        case http::ErrorKind::timeout: return "The update server timed out.";
        case http::ErrorKind::too_large: return "The update server's answer is too large.";
        default: return "Could not reach the update server: " + e.message;
    }
}

bool web_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Null when the member is absent or not a string. The pointer leads into `j`, so it is good only
// while `j` lives and stays unchanged.
const std::string* string_member(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

Result<Update, std::string> read_manifest(const std::string& body) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so fails the next test.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return err(std::string("The update server sent an answer that is not readable."));
    const auto* version = string_member(j, "version");
    const auto* url = string_member(j, "url");
    const auto* signature = string_member(j, "signature");
    if (version == nullptr || url == nullptr || signature == nullptr || !web_address(*url)) {
        return err(std::string("The update server's answer lacks the version, address or signature of the update."));
    }
    Update u{*version, std::nullopt, std::nullopt, *url, *signature};
    // The notes and date are optional: one that is missing or of another type is left out without
    // failing the manifest.
    if (const auto* notes = string_member(j, "notes")) u.notes = *notes;
    if (const auto* date = string_member(j, "pub_date")) u.date = *date;
    return u;
}

// The program's file is either the old one or the whole new one, executable.
Result<void, std::string> replace_file(const std::filesystem::path& target, const std::string& bytes) {
    auto fail = [](const char* what, const std::string& why) -> Result<void, std::string> {
        return err("The update could not be " + std::string(what) + ": " + why + ". Nothing was changed.");
    };
    auto file = files::ReplacingFile::open(target, 0755, files::Perms::exactly);
    if (!file.ok()) return fail("written", file.error());
    if (auto w = file->write(bytes); !w.ok()) return fail("written", w.error());
    if (auto c = file->commit(); !c.ok()) return fail("put in place", c.error());
    return ok_v;
}

}  // namespace

std::optional<bool> is_newer(std::string_view candidate, std::string_view current) {
    auto a = numbers(candidate);
    auto b = numbers(current);
    if (!a || !b) return std::nullopt;
    // The shorter version is filled up with zeros, so "1.2" equals "1.2.0" and is not newer.
    // Vectors compare from the left: {1, 10, 0} is above {1, 9, 2} because 10 > 9 decides before
    // the last part is looked at.
    a->resize(std::max(a->size(), b->size()), 0);
    b->resize(a->size(), 0);
    return *a > *b;
}

Settings build_settings() {
    Settings s;
    s.server = CLIPWREN_UPDATE_SERVER;
    s.public_key = CLIPWREN_UPDATE_PUBLIC_KEY;
    s.current_version = CLIPWREN_VERSION;
    struct utsname u {};
    s.arch = ::uname(&u) == 0 ? u.machine : "x86_64";
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // If the link cannot be read the path stays empty, and download_and_install() refuses before
    // it downloads anything. readlink() adds no terminating zero, hence the explicit length.
    if (n > 0) s.install_path = std::string(buf, static_cast<std::size_t>(n));
    return s;
}

// With target "linux", arch "x86_64" and version "1.9.2" the path becomes
// "/api/updates/linux/x86_64/1.9.2". The endpoint brings its own leading slash, so slashes at the
// end of the server are dropped to avoid a double one.
std::string Updater::check_url() const {
    std::string path = replace_all(endpoint_, "{{target}}", settings_.target);
    path = replace_all(path, "{{arch}}", settings_.arch);
    path = replace_all(path, "{{current_version}}", settings_.current_version);
    std::string server = settings_.server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    return server + path;
}

Result<std::optional<Update>, std::string> Updater::check() const {
    // Saying "up to date" here would report a check that was never made.
    if (settings_.server.empty()) return err(std::string(kNoUpdateServer));
    http::Request req;
    req.url = check_url();
    req.headers.push_back({"Accept", "application/json"});
    req.connect_timeout = std::chrono::milliseconds(15'000);
    req.total_timeout = settings_.timeout;
    req.redirects = http::Redirects::https_only;
    req.max_response_bytes = kMaxManifestBytes;
    auto res = http::send(req);
    if (!res.ok()) return err(send_failure(res.error()));
    // 204 is the server's way of saying there is no update. The empty optional is a successful
    // answer, distinct from the errors around it.
    if (res.value().status == 204) return std::optional<Update>();
    if (res.value().status != 200) {
        return err("The update server answered " + http::status_text(res.value().status) + ".");
    }
    auto update = read_manifest(res.value().body);
    if (!update.ok()) return err(std::move(update).error());
    auto newer = is_newer(update.value().version, settings_.current_version);
    if (!newer) return err("The update server offered an unreadable version: " + update.value().version);
    // An equal or older version counts as nothing new, so a server that keeps offering the
    // installed version does not cause an update.
    if (!*newer) return std::optional<Update>();
    // An update this build could never install is not offered.
    if (auto signed_ok = minisign::check_key(settings_.public_key, update.value().signature); !signed_ok.ok()) {
        return err("Clipwren " + update.value().version + " is not offered: " + signed_ok.error() + ".");
    }
    return std::optional<Update>(std::move(update).value());
}

Result<void, std::string> Updater::download_and_install(const Update& update,
                                                        const std::function<void(const DownloadEvent&)>& on_event) const {
    if (settings_.install_path.empty()) return err(std::string("Clipwren cannot find its own file to update."));
    http::Request req;
    req.url = update.url;
    req.connect_timeout = std::chrono::milliseconds(15'000);
    // A limit on stalls instead of on the total time, since a large file may take longer than the
    // timeout while still arriving.
    req.stall_timeout = settings_.timeout;
    req.redirects = http::Redirects::https_only;
    req.max_response_bytes = kMaxUpdateBytes;
    std::string bytes;
    long refused = 0;
    auto res = http::stream(
        req,
        [&](const http::Response& head) {
            if (head.status != 200) {
                refused = head.status;
                return false;
            }
            DownloadEvent started;
            // The length only serves the progress display. A header that is not a number leaves it
            // empty and the download goes on.
            if (auto length = head.header("content-length")) {
                try {
                    started.content_length = std::stoull(*length);
                } catch (...) {
                }
            }
            on_event(started);
            return true;
        },
        [&](std::string_view piece) {
            bytes.append(piece);
            // Carries the size of this piece, not a running total; the listener has to add the
            // pieces up.
            on_event(DownloadEvent{DownloadEvent::Kind::progress, std::nullopt, piece.size()});
            return true;
        });
    // Looked at before `res`, because the stream was stopped on purpose and the server's status
    // explains more than the result of that stop.
    if (refused != 0) {
        return err("The update could not be downloaded: the server answered " + http::status_text(refused) + ".");
    }
    if (!res.ok()) return err("The update could not be downloaded. " + send_failure(res.error()));
    // Must stay ahead of replace_file(): until this passes, the bytes exist only in memory and the
    // installed file is untouched.
    if (auto checked = minisign::verify(settings_.public_key, update.signature, bytes); !checked.ok()) {
        log::warn("shell::updater", "refused the update {}: {}", update.version, checked.error());
        return err("The update was not installed: " + checked.error() + ". Nothing was changed.");
    }
    if (auto placed = replace_file(settings_.install_path, bytes); !placed.ok()) return placed;
    log::info("shell::updater", "installed version {}", update.version);
    // Sent only once the new file is in place; the failure paths report through the return value
    // instead.
    on_event(DownloadEvent{DownloadEvent::Kind::finished, std::nullopt, 0});
    return ok_v;
}

}  // namespace clipwren::shell::updater
