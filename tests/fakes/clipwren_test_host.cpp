// Test-only host: the program's services and command table served over HTTP on
// 127.0.0.1, with the built page and a bridge script that speaks to it, so a
// browser can drive the real page against the real commands.
//
//   CLIPWREN_DATA_DIR=/tmp/x [CLIPWREN_TEST_HOST_PORT=0] clipwren_test_host
//
// First line on stdout: "listening on 127.0.0.1:PORT".
//   POST /invoke/<command>   argument object -> result JSON, AppError JSON with a
//                            4xx/5xx status, or the bridge's refusal as text (400)
//   GET  /events             server-sent events: "event: <name>", "data: <payload>"
//   POST /shell/check_update  the updater's answer: null or {version, date, body}
//   POST /shell/install_update {events}: installs what the last check found;
//                             its failure is a 500 with the updater's text
//   The updater is the build's own, unless CLIPWREN_TEST_UPDATE_SERVER, _KEY and
//   _TARGET name a loopback update server, its key and the file to replace.
//   GET  /asset/<absolute path>  a file below the projects folder, as the asset scheme serves it
//   GET  /test/clipboard      {text}: what the page last copied (the host's clipboard is its own)
//   POST /test/dialogs        {save_file, pick_folder, open_file}: the paths the next file
//                             dialogs answer with (null: the user cancels, the default)
//   GET  /__clipwren/bridge.js, and the built page for every other path
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "commands/dialogs.hpp"
#include "commands/mod.hpp"
#include "discover/desktop.hpp"
#include "lib.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/bridge.hpp"
#include "shell/embedded.hpp"
#include "jobs/emitter.hpp"
#include "shell/page_scheme.hpp"
#include "shell/updater.hpp"
#include "sidecar/server.hpp"
#include "util/log.hpp"

namespace {

using namespace clipwren;

constexpr std::string_view kHost = "127.0.0.1";
constexpr std::string_view kBridgePath = "/__clipwren/bridge.js";

// The window's page script over this host's transport: fetch for commands and
// the updater, EventSource for events, /asset for the file-asset scheme.
constexpr std::string_view kHostTransport = R"JS((() => {
  let source = null;
  return {
    async send(message) {
      // The window's relaunch and exit mean nothing here.
      if (message.shell && message.shell !== 'check_update' && message.shell !== 'install_update') return 'null';
      // A name that is not well formed travels as its JSON escapes, as the
      // window's bridge reads it, so it is refused whole there too.
      const name = message.shell || message.name.isWellFormed() ? message.name : JSON.stringify(message.name).slice(1, -1);
      const path = message.shell ? '/shell/' + message.shell : '/invoke/' + encodeURIComponent(name);
      let res;
      try {
        res = await fetch(path, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: message.shell ? undefined : message.args,
        });
      } catch (e) {
        throw new Error('the test host cannot be reached: ' + (e && e.message));
      }
      const text = await res.text();
      if (!res.ok) throw new Error(text);
      // The install's download events come with its answer, handed on as the window's come.
      if (message.shell === 'install_update') {
        for (const e of JSON.parse(text).events) window.__clipwren.__update(JSON.stringify(e));
        return 'null';
      }
      return text;
    },
    subscribe(name, deliver) {
      if (!source) source = new EventSource('/events');
      source.addEventListener(name, (e) => deliver(name, e.data));
    },
    assetBase: '/asset',
  };
})())JS";

// --- events ------------------------------------------------------------------

// Fans every emitted event out to the open /events streams.
class EventStreams : public jobs::events::Emitter {
public:
    struct Stream {
        std::deque<std::string> frames;
        bool closed = false;
    };

    void emit(std::string_view event, std::string payload_json) override {
        std::string frame = "event: " + std::string(event) + "\n";
        // A payload line break would end the data field early.
        std::size_t start = 0;
        while (true) {
            auto nl = payload_json.find('\n', start);
            frame += "data: " + payload_json.substr(start, nl - start) + "\n";
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        frame += "\n";
        std::lock_guard lock(mu_);
        for (const auto& s : streams_) s->frames.push_back(frame);
        cv_.notify_all();
    }

    std::shared_ptr<Stream> open() {
        auto s = std::make_shared<Stream>();
        std::lock_guard lock(mu_);
        streams_.insert(s);
        return s;
    }

    void close(const std::shared_ptr<Stream>& s) {
        std::lock_guard lock(mu_);
        s->closed = true;
        streams_.erase(s);
        cv_.notify_all();
    }

    // The next frame, or nothing after `wait` (a keep-alive is due) or once closed.
    std::optional<std::string> next(const std::shared_ptr<Stream>& s, std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, wait, [&] { return s->closed || !s->frames.empty(); });
        if (s->frames.empty()) return std::nullopt;
        std::string f = std::move(s->frames.front());
        s->frames.pop_front();
        return f;
    }

    bool closed(const std::shared_ptr<Stream>& s) {
        std::lock_guard lock(mu_);
        return s->closed;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::shared_ptr<Stream>> streams_;
};

// --- the desktop ---------------------------------------------------------------

// The host has no display: the clipboard keeps the text for the tests to read.
class MemoryClipboard : public discover::Clipboard {
public:
    Result<std::optional<std::string>, std::string> read_text() override {
        std::lock_guard lock(mu_);
        return text_;
    }
    Result<void, std::string> write_text(const std::string& text) override {
        std::lock_guard lock(mu_);
        text_ = text;
        return ok_v;
    }

private:
    std::mutex mu_;
    std::optional<std::string> text_;
};

// File dialogs answer with the paths the tests set; none set is a cancelled dialog.
class ScriptedDialogs : public commands::dialogs::Dialogs {
public:
    using Path = std::optional<std::filesystem::path>;
    std::optional<std::filesystem::path> open_file(const commands::dialogs::OpenFile&) override { return get(open_); }
    std::optional<std::filesystem::path> save_file(const commands::dialogs::SaveFile&) override { return get(save_); }
    std::optional<std::filesystem::path> pick_folder(const commands::dialogs::PickFolder&) override {
        return get(folder_);
    }
    void set(Path open, Path save, Path folder) {
        std::lock_guard lock(mu_);
        open_ = std::move(open);
        save_ = std::move(save);
        folder_ = std::move(folder);
    }

private:
    Path get(const Path& p) {
        std::lock_guard lock(mu_);
        return p;
    }
    std::mutex mu_;
    Path open_, save_, folder_;
};

// --- requests ----------------------------------------------------------------

// Only this machine's own loopback peer, addressing this host by its loopback
// name, and no page of another origin.
bool trusted(const httplib::Request& req, int port) {
    const std::string& peer = req.remote_addr;
    if (peer != "127.0.0.1" && peer != "::1" && peer != "::ffff:127.0.0.1") return false;
    const std::string suffix = ":" + std::to_string(port);
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1" + suffix && host != "localhost" + suffix && host != "[::1]" + suffix) return false;
    if (req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        if (origin != "http://" + host) return false;
    }
    return true;
}

int status_for(std::string_view kind) {
    if (kind == "not_found") return 404;
    if (kind == "invalid_input") return 400;
    if (kind == "invalid_state") return 409;
    return 500;
}

// The page gets what the window's bridge would give it: a reply that cannot
// be sent as it is is replaced the same way.
void answer(const commands::Reply& given, httplib::Response& res) {
    using Kind = commands::Reply::Kind;
    const commands::Reply reply = shell::bridge::sendable(given);
    switch (reply.kind) {
        case Kind::ok:
            res.status = 200;
            res.set_content(reply.body, "application/json");
            return;
        case Kind::app_error: {
            auto j = nlohmann::json::parse(reply.body, nullptr, false);
            res.status = j.is_object() && j.contains("kind") && j["kind"].is_string()
                             ? status_for(j["kind"].get<std::string>())
                             : 500;
            res.set_content(reply.body, "application/json");
            return;
        }
        case Kind::refused:
            res.status = 400;
            res.set_content(reply.body, "text/plain; charset=utf-8");
            return;
    }
}

// The host's bridge goes in first, before any of the page's own scripts.
std::string with_bridge(std::string html) {
    const std::string tag = "<script src=\"" + std::string(kBridgePath) + "\"></script>";
    auto head = html.find("<head>");
    if (head == std::string::npos) return tag + html;
    html.insert(head + 6, tag);
    return html;
}

// The page files as the window's page scheme answers them, unknown paths
// falling back to the page itself.
void serve_page(const httplib::Request& req, httplib::Response& res) {
    auto page = shell::page_scheme::respond(req.path, shell::find_embedded);
    if (page.mime == "text/html") page.body = with_bridge(std::move(page.body));
    std::string mime = page.mime;
    if (mime.starts_with("text/") || mime == "application/json") mime += "; charset=utf-8";
    res.status = page.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(page.body), mime.c_str());
}

// --- start-up ----------------------------------------------------------------

std::optional<int> port_from_env() {
    const char* v = std::getenv("CLIPWREN_TEST_HOST_PORT");
    if (v == nullptr || *v == '\0') return 0;
    int port = -1;
    std::string_view s(v);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || p != s.data() + s.size() || port < 0 || port > 65535) return std::nullopt;
    return port;
}

// The build's updater settings, or a loopback update server's for the tests.
shell::updater::Settings update_settings() {
    auto s = shell::updater::build_settings();
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') return std::nullopt;
        return std::string(v);
    };
    if (auto server = env("CLIPWREN_TEST_UPDATE_SERVER")) {
        s.server = *server;
        s.public_key = env("CLIPWREN_TEST_UPDATE_KEY").value_or("");
        s.install_path = env("CLIPWREN_TEST_UPDATE_TARGET").value_or("");
    }
    return s;
}

std::atomic<const AppState*> g_state{nullptr};
int g_stop_pipe[2] = {-1, -1};

}  // namespace

int main() {
    // A stop signal only wakes the stopping thread below, whichever thread
    // it lands on; the libraries' threads do not all keep signals blocked.
    if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    struct sigaction on_stop {};
    on_stop.sa_handler = [](int) {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(g_stop_pipe[1], &b, 1);
    };
    on_stop.sa_flags = SA_RESTART;
    sigemptyset(&on_stop.sa_mask);
    ::sigaction(SIGINT, &on_stop, nullptr);
    ::sigaction(SIGTERM, &on_stop, nullptr);

    const char* data = std::getenv("CLIPWREN_DATA_DIR");
    if (data == nullptr || *data == '\0') {
        std::fprintf(stderr, "Set CLIPWREN_DATA_DIR to the data folder to use.\n");
        return 2;
    }
    auto port_setting = port_from_env();
    if (!port_setting) {
        std::fprintf(stderr, "CLIPWREN_TEST_HOST_PORT must be a port number.\n");
        return 2;
    }

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_tcp_nodelay(true);
    int port = *port_setting;
    if (port == 0) {
        port = server.bind_to_any_port(std::string(kHost));
    } else if (!server.bind_to_port(std::string(kHost), port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "cannot listen on %s\n", std::string(kHost).c_str());
        return 1;
    }
    // Requests that arrive from now on wait in the backlog until set-up is done.
    std::printf("listening on %s:%d\n", std::string(kHost).c_str(), port);
    std::fflush(stdout);

    log::init();
    auto clipboard = std::make_shared<MemoryClipboard>();
    discover::install_clipboard(clipboard);
    auto dialogs = std::make_shared<ScriptedDialogs>();
    commands::dialogs::install(dialogs);
    auto events = std::make_shared<EventStreams>();
    const commands::Registry registry = commands::build_registry();
    auto placed = setup_services(std::filesystem::path(data), events);
    if (!placed.ok()) {
        std::fprintf(stderr, "set-up failed: %s\n", placed.error().text().c_str());
        return 1;
    }
    std::shared_ptr<const AppState> state = std::move(placed).value();
    g_state.store(state.get());

    server.set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
        if (trusted(req, port)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("forbidden", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Post(R"(/invoke/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        answer(commands::dispatch_sync(registry, g_state.load(), req.matches[1].str(), req.body), res);
    });

    server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        auto stream = events->open();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [events, stream, opened = false](std::size_t, httplib::DataSink& sink) mutable {
                if (!opened) {
                    opened = true;
                    static constexpr std::string_view kHello = ": connected\n\n";
                    return sink.write(kHello.data(), kHello.size());
                }
                if (events->closed(stream) || !sink.is_writable()) {
                    sink.done();
                    return true;
                }
                // A comment every few seconds notices a browser that went away.
                auto frame = events->next(stream, std::chrono::milliseconds(2000));
                std::string out = frame ? std::move(*frame) : std::string(":\n\n");
                return sink.write(out.data(), out.size());
            },
            [events, stream](bool) { events->close(stream); });
    });

    // The window's updater, as the bridge's update calls reach it.
    auto updater = std::make_shared<shell::updater::Updater>(update_settings());
    auto offered = std::make_shared<std::optional<shell::updater::Update>>();
    auto offered_mu = std::make_shared<std::mutex>();
    server.Post("/shell/check_update", [updater, offered, offered_mu](const httplib::Request&, httplib::Response& res) {
        auto update = updater->check();
        if (!update.ok()) {
            res.status = 500;
            res.set_content(update.error(), "text/plain; charset=utf-8");
            return;
        }
        nlohmann::json body = nullptr;
        if (const auto& u = update.value()) {
            body = {{"version", u->version}, {"date", u->date ? nlohmann::json(*u->date) : nlohmann::json()},
                    {"body", u->notes ? nlohmann::json(*u->notes) : nlohmann::json()}};
        }
        std::lock_guard lock(*offered_mu);
        *offered = update.value();
        res.set_content(body.dump(), "application/json");
    });
    server.Post("/shell/install_update", [updater, offered, offered_mu](const httplib::Request&, httplib::Response& res) {
        std::optional<shell::updater::Update> update;
        {
            std::lock_guard lock(*offered_mu);
            update = *offered;
        }
        if (!update) {
            res.status = 500;
            res.set_content("No update has been found to install.", "text/plain; charset=utf-8");
            return;
        }
        nlohmann::json events = nlohmann::json::array();
        auto done = updater->download_and_install(*update, [&](const shell::updater::DownloadEvent& e) {
            using Kind = shell::updater::DownloadEvent::Kind;
            if (e.kind == Kind::started) {
                nlohmann::json data = nlohmann::json::object();
                if (e.content_length) data["contentLength"] = *e.content_length;
                events.push_back({{"event", "Started"}, {"data", data}});
            } else if (e.kind == Kind::progress) {
                events.push_back({{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}});
            } else {
                events.push_back({{"event", "Finished"}});
            }
        });
        if (!done.ok()) {
            res.status = 500;
            res.set_content(done.error(), "text/plain; charset=utf-8");
            return;
        }
        res.set_content(nlohmann::json{{"events", events}}.dump(), "application/json");
    });

    server.Get(R"(/asset(/.*))", [data](const httplib::Request& req, httplib::Response& res) {
        auto file = shell::asset_scheme::resolve(std::filesystem::path(data) / "projects", req.matches[1].str());
        std::string body;
        if (file.ok()) {
            std::FILE* f = std::fopen(file.value().c_str(), "rb");
            if (f != nullptr) {
                char buf[65536];
                std::size_t n = 0;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, n);
                std::fclose(f);
            }
        }
        if (!file.ok()) {
            res.status = 404;
            return;
        }
        res.set_content(std::move(body), std::string(shell::asset_scheme::mime_for(file.value())).c_str());
    });

    server.Get("/test/clipboard", [clipboard](const httplib::Request&, httplib::Response& res) {
        auto text = clipboard->read_text();
        nlohmann::json body = {{"text", nullptr}};
        if (text.ok() && text.value()) body["text"] = *text.value();
        res.set_content(body.dump(), "application/json");
    });

    server.Post("/test/dialogs", [dialogs](const httplib::Request& req, httplib::Response& res) {
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        auto path = [&](const char* key) -> ScriptedDialogs::Path {
            if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
            return std::filesystem::path(j[key].get<std::string>());
        };
        dialogs->set(path("open_file"), path("save_file"), path("pick_folder"));
        res.set_content("null", "application/json");
    });

    server.Get(std::string(kBridgePath), [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(shell::bridge::page_script_with(kHostTransport), "text/javascript; charset=utf-8");
    });

    server.Get(".*", serve_page);

    // On a stop signal the host ends at once; the local model servers end with
    // it, as they do with the window.
    std::thread stopper([state] {
        char b = 0;
        while (::read(g_stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
        }
        stop_services(*state);
        std::fflush(stdout);
        std::_Exit(0);
    });
    stopper.detach();

    server.listen_after_bind();
    std::fprintf(stderr, "the server stopped unexpectedly\n");
    return 1;
}
