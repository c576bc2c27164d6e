/*
 * Plays scripted HTTP replies to a client under test over a real loopback connection. A test
 * queues replies with push() before it lets the client call; serve() then takes one reply per GET
 * or POST, whatever the path, in the order they were queued. Each request is recorded before its
 * reply is picked, so even a call that nobody scripted can be found through seen(), last() or
 * count(). The server answers on threads other than the test's, so the queue and the record share
 * one mutex and the readers hand out copies.
 */
#pragma once
// A loopback stand-in for a model provider: it records every request and
// answers each with the next scripted reply (a streamed body in chunks, an
// error body, a stall or a close in the middle of the stream).
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace clipwren::testing {

struct Scripted {
    enum class End { complete, close_early, stall };
    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    // Streamed replies send each piece as its own chunk.
    std::vector<std::string> chunks;
    // Read for streamed replies only: serve() sends a plain body and returns before it looks at
    // this.
    End end = End::complete;
    bool streamed = true;

    static Scripted stream(std::vector<std::string> chunks, End end = End::complete) {
        Scripted s;
        s.chunks = std::move(chunks);
        s.end = end;
        return s;
    }
    static Scripted body(int status, std::string text, std::string type = "application/json") {
        Scripted s;
        s.status = status;
        s.content_type = std::move(type);
        s.chunks = {std::move(text)};
        s.streamed = false;
        return s;
    }
    Scripted& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

struct Seen {
    std::string method;
    std::string path;
    std::string target;
    httplib::Headers headers;
    std::string body;

    // The marker keeps an absent header apart from one sent with an empty value. Lookup ignores
    // case, as httplib's header map does.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    // Throws when the body is not valid JSON, which includes the empty body of a default Seen from
    // last().
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// "data: {}\n\n" for each payload.
inline std::string sse_events(const std::vector<std::string>& data) {
    std::string out;
    for (const auto& d : data) out += "data: " + d + "\n\n";
    return out;
}

// Every byte of the text as its own chunk.
inline std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
}

class StandIn {
public:
    // The routes are set before start(), so the first request already finds a handler. The handler
    // keeps a pointer to this object, which therefore has to stay where it is while the server
    // runs.
    StandIn() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
        srv.server().Get(".*", handler);
        srv.server().Post(".*", handler);
        srv.start();
    }
    // srv is declared first and so destroyed last, after the mutex and both queues that serve()
    // uses. Stopping it here comes before any of those members goes.
    ~StandIn() { srv.stop(); }

    void push(Scripted s) {
        std::lock_guard lk(mu_);
        script_.push_back(std::move(s));
    }
    std::vector<Seen> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    Seen last() {
        std::lock_guard lk(mu_);
        return seen_.empty() ? Seen{} : seen_.back();
    }
    std::size_t count() {
        std::lock_guard lk(mu_);
        return seen_.size();
    }
    std::string base() const { return srv.base(); }

    LoopbackServer srv;

private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        Scripted s;
        {
            // The lock covers recording and picking only, so a test can read or push while a reply
            // is being sent.
            std::lock_guard lk(mu_);
            seen_.push_back(Seen{req.method, req.path, req.target, req.headers, req.body});
            if (script_.empty()) {
                s = Scripted::body(500, R"({"error":{"message":"no scripted reply"}})");
            } else {
                s = std::move(script_.front());
                script_.pop_front();
            }
        }
        res.status = s.status;
        for (const auto& [k, v] : s.headers) res.set_header(k, v);
        if (!s.streamed) {
            std::string all;
            for (const auto& c : s.chunks) all += c;
            res.set_content(all, s.content_type.c_str());
            return;
        }
        // httplib calls the provider after serve() has returned, so the reply has to outlive this
        // local variable.
        auto shared = std::make_shared<Scripted>(std::move(s));
        res.set_chunked_content_provider(shared->content_type.c_str(),
                                         [this, shared](std::size_t, httplib::DataSink& sink) {
                                             for (const auto& c : shared->chunks) {
                                                 if (!sink.write(c.data(), c.size())) return false;
                                             }
                                             // Returning false without sink.done() leaves out the
                                             // end of the chunked body, so the client sees a
                                             // broken stream and not a finished one. A stall has
                                             // also sent every chunk by then, but holds the
                                             // connection open until the release and then ends
                                             // normally.
                                             if (shared->end == Scripted::End::close_early) return false;
                                             if (shared->end == Scripted::End::stall) srv.wait_release();
                                             sink.done();
                                             return true;
                                         });
    }

    std::mutex mu_;
    std::deque<Scripted> script_;
    std::vector<Seen> seen_;
};

}  // namespace clipwren::testing
