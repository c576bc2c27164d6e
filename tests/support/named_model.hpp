#pragma once
// A loopback stand-in of an OpenAI-compatible chat endpoint that answers each
// call by the name of the reply it asks for (the strict schema's name:
// "facts", "fast_article", "grounding", ...), and counts every call: its
// name, the characters it sent and got back, and when it was served.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace clipwren::testing {

// Characters of UTF-8 text (continuation bytes not counted).
inline std::size_t utf8_chars(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

struct ModelCall {
    std::string name;
    nlohmann::json body;
    // The text of every message, in order, one line feed between them
    // (pictures are not text and not counted).
    std::string text;
    // The first user message (the prompt) and the last (the prompt, or the repair turn).
    std::string prompt;
    std::string last;
    std::string reply;  // the text answered, or the error body
    std::size_t in_chars = 0;
    std::size_t out_chars = 0;
    std::chrono::steady_clock::time_point began, ended;
    int nth = 0;  // 0 for the first call of this name
};

// The characters of the start of `text` that the start of one of the
// earlier texts repeats, the longest such start.
template <class Texts>
std::size_t shared_start_chars(const std::string& text, const Texts& earlier) {
    std::size_t best = 0;
    for (const std::string& b : earlier) {
        const std::size_t n = std::min(text.size(), b.size());
        std::size_t k = 0;
        while (k < n && text[k] == b[k]) ++k;
        best = std::max(best, k);
    }
    // Back to the start of a character, then count characters.
    while (best > 0 && best < text.size() && (static_cast<unsigned char>(text[best]) & 0xC0) == 0x80) --best;
    return utf8_chars(text.substr(0, best));
}

// The characters of each call's text that repeat the start of an earlier
// call's text, summed over the calls: what a provider's prompt cache could
// serve instead of reading it again.
inline std::size_t shared_prefix_chars(const std::vector<ModelCall>& calls) {
    std::size_t total = 0;
    std::vector<std::string> seen;
    for (const auto& c : calls) {
        total += shared_start_chars(c.text, seen);
        seen.push_back(c.text);
    }
    return total;
}

struct ModelReply {
    int status = 200;
    std::string text;
    ModelReply(std::string t) : text(std::move(t)) {}  // NOLINT: a reply is its text
    ModelReply(const char* t) : text(t) {}              // NOLINT
    static ModelReply error(int status, const std::string& message) {
        ModelReply r(nlohmann::json{{"error", {{"message", message}, {"type", "server_error"}}}}.dump());
        r.status = status;
        return r;
    }
};

class NamedModel {
public:
    using Answer = std::function<ModelReply(const ModelCall&)>;

    NamedModel() {
        srv_.server().Post("/v1/chat/completions",
                           [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        srv_.start();
    }
    ~NamedModel() {
        let_go();
        srv_.stop();
    }

    // The base address a provider's settings name.
    std::string base() const { return srv_.base() + "/v1"; }

    void on(const std::string& name, Answer answer) {
        std::lock_guard lk(mu_);
        answers_[name] = std::move(answer);
    }
    // The same text for every call of that name.
    void always(const std::string& name, const std::string& text) {
        on(name, [text](const ModelCall&) { return ModelReply(text); });
    }

    // Calls of that name are answered with the head of a stream and then
    // only keep-alive comments, as a slow model writes, until let_go() (the
    // answer follows) or the client drops the request.
    void hold(const std::string& name) {
        std::lock_guard lk(mu_);
        held_.insert(name);
        let_go_ = false;
    }
    void let_go() {
        {
            std::lock_guard lk(mu_);
            held_.clear();
            let_go_ = true;
        }
        held_cv_.notify_all();
    }
    // Held answers under way now, and held answers whose client went away.
    int holding() {
        std::lock_guard lk(mu_);
        return holding_;
    }
    int dropped() {
        std::lock_guard lk(mu_);
        return dropped_;
    }

    std::vector<ModelCall> calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }
    std::vector<ModelCall> calls(const std::string& name) {
        std::lock_guard lk(mu_);
        std::vector<ModelCall> out;
        for (const auto& c : calls_)
            if (c.name == name) out.push_back(c);
        return out;
    }
    std::vector<std::string> names() {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& c : calls_) out.push_back(c.name);
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        calls_.clear();
        counts_.clear();
    }

private:
    static std::string content_text(const nlohmann::json& content) {
        if (content.is_string()) return content.get<std::string>();
        std::string out;
        if (content.is_array()) {
            for (const auto& part : content)
                if (part.value("type", "") == "text") out += part.value("text", "");
        }
        return out;
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        ModelCall call;
        call.began = std::chrono::steady_clock::now();
        call.body = nlohmann::json::parse(req.body, nullptr, false);
        if (call.body.is_object()) {
            if (auto f = call.body.find("response_format"); f != call.body.end() && f->contains("json_schema"))
                call.name = (*f)["json_schema"].value("name", "");
            for (const auto& m : call.body.value("messages", nlohmann::json::array())) {
                const std::string t = content_text(m.value("content", nlohmann::json()));
                if (!call.text.empty()) call.text += '\n';
                call.text += t;
                if (m.value("role", "") != "user") continue;
                if (call.prompt.empty()) call.prompt = t;
                call.last = t;
            }
        }
        call.in_chars = utf8_chars(call.text);
        Answer answer;
        {
            std::lock_guard lk(mu_);
            call.nth = counts_[call.name]++;
            if (auto a = answers_.find(call.name); a != answers_.end()) answer = a->second;
        }
        ModelReply reply = answer ? answer(call) : ModelReply::error(500, "no answer for \"" + call.name + "\"");
        res.status = reply.status;
        call.reply = reply.text;
        if (reply.status == 200) {
            call.out_chars = utf8_chars(reply.text);
            const nlohmann::json chunk = {
                {"choices", {{{"index", 0}, {"delta", {{"content", reply.text}}}, {"finish_reason", "stop"}}}}};
            // Usage as a provider with a prompt cache reports it, a character
            // counted as a token: the start an earlier call shared is cached.
            std::size_t cached = 0;
            {
                std::lock_guard lk(mu_);
                cached = shared_start_chars(call.text, texts_);
            }
            const nlohmann::json usage = {
                {"choices", nlohmann::json::array()},
                {"usage",
                 {{"prompt_tokens", call.in_chars},
                  {"completion_tokens", call.out_chars},
                  {"prompt_tokens_details", {{"cached_tokens", cached}}}}}};
            std::string body = "data: " + chunk.dump() + "\n\ndata: " + usage.dump() + "\n\ndata: [DONE]\n\n";
            bool held = false;
            {
                std::lock_guard lk(mu_);
                held = held_.contains(call.name);
                if (held) ++holding_;
            }
            if (held) {
                res.set_chunked_content_provider("text/event-stream", [this, body](std::size_t, httplib::DataSink& sink) {
                    return hold_answer(body, sink);
                });
            } else {
                res.set_content(body, "text/event-stream");
            }
        } else {
            res.set_content(reply.text, "application/json");
        }
        call.ended = std::chrono::steady_clock::now();
        std::lock_guard lk(mu_);
        texts_.push_back(call.text);
        calls_.push_back(std::move(call));
    }

    // Keep-alive comments until let go (the answer, then the end) or until a
    // write fails because the client closed the connection.
    bool hold_answer(const std::string& body, httplib::DataSink& sink) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            std::unique_lock lk(mu_);
            if (let_go_ || std::chrono::steady_clock::now() > limit) {
                --holding_;
                lk.unlock();
                if (!sink.write(body.data(), body.size())) return false;
                sink.done();
                return true;
            }
            lk.unlock();
            static constexpr std::string_view kPing = ": still writing\n\n";
            if (!sink.is_writable() || !sink.write(kPing.data(), kPing.size())) {
                lk.lock();
                --holding_;
                ++dropped_;
                return false;
            }
            lk.lock();
            held_cv_.wait_for(lk, std::chrono::milliseconds(20), [this] { return let_go_; });
        }
    }

    LoopbackServer srv_;
    std::condition_variable held_cv_;
    std::set<std::string> held_;
    bool let_go_ = false;
    int holding_ = 0;
    int dropped_ = 0;
    std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> counts_;
    std::vector<ModelCall> calls_;
    std::vector<std::string> texts_;  // of every call served, also those cleared from calls_
};

}  // namespace clipwren::testing
