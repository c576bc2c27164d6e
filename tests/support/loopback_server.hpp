#pragma once
// A cpp-httplib server on 127.0.0.1 and a free port, run on its own thread
// for the length of a test. Handlers that must hold a reply back wait on
// `released()` so that stopping the server never waits long.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace clipwren::testing {

// cpp-httplib slices every answer to a request's Range by itself; a handler
// that answers ranges its own way (or ignores them) calls this first.
inline void serve_ranges_myself(const httplib::Request& req) {
    const_cast<httplib::Request&>(req).ranges.clear();
}

template <class ServerT>
class BasicLoopbackServer {
public:
    template <class... Args>
    explicit BasicLoopbackServer(Args&&... args) : server_(std::forward<Args>(args)...) {
        // One request per connection, and every reply says so ("Connection:
        // close"): the client then never reuses a connection the server is
        // closing, and no idle connection holds up the server's stop. The
        // first request of a connection gets seconds to arrive on a loaded
        // machine. Tests of reuse set their own.
        server_.set_keep_alive_max_count(1);
        server_.set_keep_alive_timeout(5);
    }
    ~BasicLoopbackServer() { stop(); }
    BasicLoopbackServer(const BasicLoopbackServer&) = delete;
    BasicLoopbackServer& operator=(const BasicLoopbackServer&) = delete;

    ServerT& server() { return server_; }

    // Binds and starts serving; returns the port.
    int start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return port_;
    }

    void stop() {
        release();
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string base() const { return scheme() + "://127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path) const { return base() + std::string(path); }

    // Lets every handler waiting in wait_release() go on.
    void release() {
        {
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Holds a handler until release() or the limit, whichever comes first.
    void wait_release(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [this] { return released_; });
    }

private:
    std::string scheme() const;

    ServerT server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

template <>
inline std::string BasicLoopbackServer<httplib::Server>::scheme() const { return "http"; }
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
template <>
inline std::string BasicLoopbackServer<httplib::SSLServer>::scheme() const { return "https"; }
#endif

using LoopbackServer = BasicLoopbackServer<httplib::Server>;

}  // namespace clipwren::testing
