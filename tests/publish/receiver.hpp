#pragma once
// A custom website of our own on loopback: it records every request it gets
// (method, path, headers, body, form fields and files) and answers each path
// the way a real site's API does, failures included.
//
//   /api/posts      201 {"url": "https://blog.example.test/p/{n}"} when the
//                   login fits `expect` (else 401 with a JSON message)
//   /api/nested     200 {"data": {"attributes": {"url": ...}}}
//   /html           200 with an HTML page
//   /status/{code}  that status, with the body set in `bodies[code]` (or none)
//   /echo           500 whose message repeats the login headers it got
//   /huge           200 with a body of more than 8 MB
//   /redirect       302 to /api/posts
//   /cut            stores the article, then closes without an answer
//   /slow           waits for release() (or 10 s), then 200
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace clipwren::testing {

struct Received {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;  // multipart text fields, in order
    struct File {
        std::string name, filename, content_type, content;
    };
    std::vector<File> files;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

class Receiver {
public:
    // The login the site wants: a header name and its exact value (none: no login).
    struct Login {
        std::string header;
        std::string value;
    };

    Receiver() {
        auto& s = server_.server();
        auto record = [this](const httplib::Request& req) {
            Received r;
            r.method = req.method;
            r.path = req.path;
            for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
            r.body = req.body;
            if (req.is_multipart_form_data()) {
                for (const auto& [name, f] : req.files) {
                    if (f.filename.empty()) {
                        r.fields.emplace_back(name, f.content);
                    } else {
                        r.files.push_back({name, f.filename, f.content_type, f.content});
                    }
                }
            }
            std::lock_guard lk(mu_);
            received_.push_back(std::move(r));
            return received_.size();
        };
        auto login_ok = [this](const httplib::Request& req) {
            std::lock_guard lk(mu_);
            if (!expect_) return true;
            return req.has_header(expect_->header) && req.get_header_value(expect_->header) == expect_->value;
        };
        auto posts = [this, record, login_ok](const httplib::Request& req, httplib::Response& res) {
            auto n = record(req);
            if (on_post) on_post();
            if (!login_ok(req)) {
                res.status = 401;
                res.set_content(R"({"message":"Unauthenticated."})", "application/json");
                return;
            }
            res.status = 201;
            res.set_content(nlohmann::json{{"id", n}, {"url", "https://blog.example.test/p/" + std::to_string(n)}}.dump(),
                            "application/json");
        };
        s.Post("/api/posts", posts);
        s.Put("/api/posts", posts);
        s.Post("/api/nested", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(R"({"data":{"url":"/relative","attributes":{"url":"https://blog.example.test/nested"}}})",
                            "application/json");
        });
        s.Post("/html", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("<html><body>Thanks!</body></html>", "text/html");
        });
        s.Post(R"(/status/(\d+))", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = std::stoi(req.matches[1]);
            std::lock_guard lk(mu_);
            auto it = bodies.find(res.status);
            if (it != bodies.end()) res.set_content(it->second, it->second.rfind("<", 0) == 0 ? "text/html" : "application/json");
        });
        // Echoes the login it was sent in its error text.
        s.Post("/echo", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 500;
            res.set_content(nlohmann::json{{"message", "no post for " + req.get_header_value("Authorization") + " " +
                                                           req.get_header_value("X-Key")}}
                                .dump(),
                            "application/json");
        });
        // A reply without end: larger than any reply the program reads.
        s.Post("/huge", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::string big(9u << 20, ' ');
            big += "{}";
            res.set_content(big, "application/json");
        });
        s.Post("/redirect", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("/api/posts", 302);
        });
        // Stores the article, then the connection dies before any answer.
        s.Post("/cut", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
        });
        s.Post("/slow", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            server_.wait_release();
            res.set_content("{}", "application/json");
        });
        server_.start();
    }

    std::string url(std::string_view path) const { return server_.url(path); }
    int port() const { return server_.port(); }

    void expect(std::optional<Login> login) {
        std::lock_guard lk(mu_);
        expect_ = std::move(login);
    }
    void set_body(int status, std::string body) {
        std::lock_guard lk(mu_);
        bodies[status] = std::move(body);
    }
    std::vector<Received> received() const {
        std::lock_guard lk(mu_);
        return received_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        received_.clear();
    }
    void release() { server_.release(); }
    // Runs when /api/posts has stored an article, before it answers.
    std::function<void()> on_post;
    void stop() { server_.stop(); }

private:
    LoopbackServer server_;
    mutable std::mutex mu_;
    std::vector<Received> received_;
    std::optional<Login> expect_;
    std::map<int, std::string> bodies;
};

}  // namespace clipwren::testing
