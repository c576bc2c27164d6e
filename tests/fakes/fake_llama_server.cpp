// A stand-in llama-server: "--version", "-m MODEL", "--host", "--port",
// "--api-key KEY" or "--api-key-file FILE" (one key a line), GET /health,
// GET /v1/models, POST /v1/chat/completions (plain JSON, or server-sent
// events with "stream": true, ending in "data: [DONE]"). As in the real
// server, /health and /v1/models need no key; everything else wants
// "Authorization: Bearer KEY" when keys are set.
//
// Besides the shared behaviour arguments (fake_server_common.hpp):
//   --fake-reply FILE        the assistant's answer is this file's text
//   --fake-chat-status CODE  answer completions with this error status
//   --fake-ready-when FILE   answer health checks with 503 (still loading)
//                            until FILE exists; "FILE.asked" is made at the
//                            first check, so a test sees the start under way
//   --fake-forward BASE      pass completions on to the server at BASE
//                            ("http://127.0.0.1:PORT") and send back its reply
//
// Without a reply file the answer is "Stand-in reply to: " and the text of
// the last user message (with " [N images]" when it carried pictures).
#include <nlohmann/json.hpp>

#include <ctime>

#include "fake_server_common.hpp"

namespace {

using nlohmann::ordered_json;

std::string error_type(int status) {
    switch (status) {
        case 400: return "invalid_request_error";
        case 401: return "authentication_error";
        case 404: return "not_found_error";
        case 501: return "not_supported_error";
        case 503: return "unavailable_error";
        default: return "server_error";
    }
}

// Returns void so that a handler can write `return send_error(...)` and leave in one step. The
// HTTP status is repeated as `code` in the body and also picks the type, so 503 gives
// "unavailable_error" and an unlisted one such as 502 gives "server_error".
void send_error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    ordered_json e;
    e["error"] = {{"code", status}, {"message", message}, {"type", error_type(status)}};
    res.set_content(e.dump(), "application/json; charset=utf-8");
}

// Keeps what follows the last slash: "/models/a.gguf" becomes "a.gguf", and a name without a slash
// stays whole.
std::string model_name(const fake::Args& args) {
    auto m = args.value("-m", "--model").value_or("model.gguf");
    auto slash = m.rfind('/');
    return slash == std::string::npos ? m : m.substr(slash + 1);
}

std::string answer_for(const ordered_json& body, const fake::Args& args) {
    if (auto reply = args.value("--fake-reply")) return fake::read_file(*reply);
    std::string text;
    int images = 0;
    if (body.contains("messages") && body["messages"].is_array()) {
        for (const auto& m : body["messages"]) {
            if (m.value("role", "") != "user") continue;
            // Both are reset at each user message, so that text and pictures of earlier turns do
            // not add up into the answer.
            text.clear();
            images = 0;
            const auto& c = m["content"];
            if (c.is_string()) {
                text = c.get<std::string>();
            } else if (c.is_array()) {
                // Text parts are joined with nothing between them; parts of other types than these
                // two are ignored.
                for (const auto& part : c) {
                    const auto type = part.value("type", "");
                    if (type == "text") text += part.value("text", "");
                    if (type == "image_url") ++images;
                }
            }
        }
    }
    std::string out = "Stand-in reply to: " + text;
    if (images > 0) out += " [" + std::to_string(images) + " images]";
    return out;
}

// Pieces of about a word each, as a model streams them.
std::vector<std::string> pieces(const std::string& text) {
    // Each piece keeps its closing space, so the pieces joined together give back the exact text:
    // "a b" becomes "a " and "b". Only a space splits, not a line break, and an empty text gives
    // no pieces.
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        cur += c;
        if (c == ' ') {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// One streamed event's object. `finish` is null while the answer is still running and "stop" in
// the last chunk; `id` must be the same for all chunks of one answer.
ordered_json chunk(const std::string& model, const std::string& id, ordered_json delta, ordered_json finish) {
    ordered_json c;
    c["choices"] = ordered_json::array({{{"finish_reason", finish}, {"index", 0}, {"delta", std::move(delta)}}});
    c["created"] = static_cast<long>(std::time(nullptr));
    c["id"] = id;
    c["model"] = model;
    c["system_fingerprint"] = "b0000-stand-in";
    c["object"] = "chat.completion.chunk";
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    fake::Args args(argc, argv);
    // Answered before any server is set up, so asking for the version never opens a port. The text
    // goes to stderr, not stdout.
    if (args.has("--version")) {
        fake::hold_version(args);
        std::cerr << "version: 4000 (stand-in)\nbuilt with cc for x86_64-linux-gnu\n";
        return 0;
    }
    fake::start_up(args, "llama-server");

    // Keys from both options are collected together, and any one of them opens the server. The
    // list is filled before serving starts and only read afterwards, so the handlers need no lock
    // for it.
    std::vector<std::string> keys;
    if (auto k = args.value("--api-key")) keys.push_back(*k);
    if (auto file = args.value("--api-key-file")) {
        std::ifstream in(*file);
        if (!in) {
            std::cerr << "error: failed to open api key file '" << *file << "'\n";
            return 1;
        }
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) keys.push_back(line);
    }

    fake::Health health(args.number("--fake-fail-health", 0));
    fake::Recorder recorder(args.value("--fake-record"));
    const std::string model = model_name(args);
    httplib::Server server;

    // On failure this has already written the 401, so the caller must return without touching the
    // response. The whole header is compared, including the case of "Bearer".
    auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
        if (keys.empty()) return true;
        const std::string auth = req.get_header_value("Authorization");
        for (const auto& k : keys)
            if (auth == "Bearer " + k) return true;
        send_error(res, 401, "Invalid API Key");
        return false;
    };

    const auto ready_when = args.value("--fake-ready-when");
    // Atomic because health checks can arrive on several server threads at once; `exchange` lets
    // just one of them write the marker file.
    std::atomic<bool> asked{false};
    auto health_route = [&](const httplib::Request&, httplib::Response& res) {
        // Comes before the readiness test, so the marker with this process's id appears even if
        // FILE already exists at the first check.
        if (ready_when && !asked.exchange(true)) std::ofstream(*ready_when + ".asked") << ::getpid() << "\n";
        // The file is looked for anew on every check, so creating it is enough to turn the server
        // ready. Until then `fail_now` is not reached.
        if (ready_when && !std::ifstream(*ready_when)) return send_error(res, 503, "Loading model");
        if (health.fail_now()) return send_error(res, 503, "Loading model");
        res.set_content(R"({"status":"ok"})", "application/json; charset=utf-8");
    };
    server.Get("/health", health_route);
    server.Get("/v1/health", health_route);

    server.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
        ordered_json m;
        m["object"] = "list";
        m["data"] = ordered_json::array({{{"id", model},
                                          {"object", "model"},
                                          {"created", static_cast<long>(std::time(nullptr))},
                                          {"owned_by", "llamacpp"},
                                          {"meta", {{"n_ctx_train", 32768}}}}});
        res.set_content(m.dump(), "application/json; charset=utf-8");
    });

    server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        // The key check comes first, so a refused request is not recorded.
        if (!authorised(req, res)) return;
        // Recorded before parsing, so that a body that is not valid JSON is still recorded.
        recorder.write(req.body);
        ordered_json body;
        try {
            body = ordered_json::parse(req.body);
        } catch (const std::exception& e) {
            return send_error(res, 400, std::string("Failed to parse the request body as JSON: ") + e.what());
        }
        // Placed after the 401 and 400 answers, which therefore come at once; forwarded, failing
        // and normal answers all wait.
        fake::delay(args);
        // Forwarding is tested before the fake error status, so it wins when both are given. The
        // body goes on byte for byte, but the Authorization header does not. The reply is read
        // whole before it is sent back, so a streamed one arrives in one go.
        if (auto base = args.value("--fake-forward")) {
            httplib::Client upstream(*base);
            upstream.set_read_timeout(std::chrono::seconds(120));
            auto got = upstream.Post(req.path, req.body, "application/json");
            // Only a failed exchange ends here. An error status from the other server counts as an
            // answer and is passed on as it is.
            if (!got) return send_error(res, 502, "the forward server did not answer");
            res.status = got->status;
            res.set_content(got->body, got->get_header_value("Content-Type"));
            return;
        }
        // Decided before `stream` is looked at, so a streaming request also gets this error as
        // plain JSON.
        if (auto status = args.value("--fake-chat-status")) return send_error(res, std::atoi(status->c_str()), "stand-in failure");

        const std::string answer = answer_for(body, args);
        const std::string id = "chatcmpl-standin";
        if (body.value("stream", false)) {
            // Captures by copy because the library calls the provider after this handler has
            // returned, when `answer` and `id` are gone.
            res.set_chunked_content_provider("text/event-stream", [=](size_t, httplib::DataSink& sink) {
                auto send = [&](const ordered_json& j) {
                    const std::string line = "data: " + j.dump() + "\n\n";
                    sink.write(line.data(), line.size());
                };
                send(chunk(model, id, {{"role", "assistant"}, {"content", nullptr}}, nullptr));
                for (const auto& p : pieces(answer)) send(chunk(model, id, {{"content", p}}, nullptr));
                send(chunk(model, id, ordered_json::object(), "stop"));
                // The end mark is not JSON, so it is written directly and not through `send`,
                // which would put it in quotes.
                const std::string done = "data: [DONE]\n\n";
                sink.write(done.data(), done.size());
                // Ends the response; without it the library would call the provider again and the
                // whole answer would be sent twice.
                sink.done();
                return true;
            });
            return;
        }
        ordered_json out;
        out["choices"] = ordered_json::array(
            {{{"finish_reason", "stop"}, {"index", 0}, {"message", {{"role", "assistant"}, {"content", answer}}}}});
        out["created"] = static_cast<long>(std::time(nullptr));
        out["model"] = model;
        out["system_fingerprint"] = "b0000-stand-in";
        out["object"] = "chat.completion";
        // Pieces stand in for tokens, and the prompt always counts as 10: an answer of four pieces
        // reports 4, 10 and 14.
        const long words = static_cast<long>(pieces(answer).size());
        out["usage"] = {{"completion_tokens", words}, {"prompt_tokens", 10}, {"total_tokens", words + 10}};
        out["id"] = id;
        res.set_content(out.dump(), "application/json; charset=utf-8");
    });

    // All routes must be registered by now. Their handlers refer to locals of `main`, such as
    // `keys` and `recorder`, which stay alive as long as this call runs.
    return fake::serve(server, args);
}
