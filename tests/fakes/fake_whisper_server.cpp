// A stand-in whisper-server: "--version", "-m MODEL", "--host", "--port",
// GET / and GET /health (readiness), POST /inference (multipart form with a
// "file" part; "verbose_json" replies carry timed segments and words).
//
// Besides the shared behaviour arguments (fake_server_common.hpp):
//   --fake-reply FILE             answer /inference with this JSON text
//   --fake-inference-status CODE  answer /inference with this error status
//
// Without a reply file, each piece of audio gets one segment per two
// seconds of its WAV data, " part N" with the words "part" and "N".
#include <nlohmann/json.hpp>

#include "fake_server_common.hpp"

namespace {

// Derives the whole reply from the size of the audio, never from its sound. It takes 44 bytes as
// the WAV header and the rest as 16-bit mono samples at 16000 a second: 160044 bytes leave 160000,
// which is 80000 samples or 5.0 seconds, so the segments run 0-2, 2-4 and 4-5. A body of 44 bytes
// or fewer counts as zero seconds instead of wrapping below zero.
nlohmann::ordered_json default_reply(const std::string& wav, const std::string& language) {
    const std::size_t data = wav.size() > 44 ? wav.size() - 44 : 0;
    const double seconds = static_cast<double>(data / 2) / 16000.0;
    nlohmann::ordered_json reply;
    reply["task"] = "transcribe";
    reply["language"] = language.empty() || language == "auto" ? "english" : language;
    reply["duration"] = seconds;
    auto segments = nlohmann::ordered_json::array();
    std::string text;
    int n = 0;
    // The n == 0 test lets one pass run even for zero seconds, so a reply has at least one
    // segment, here from 0 to 0.
    for (double start = 0; start < seconds || n == 0; start += 2.0) {
        const double end = std::min(start + 2.0, seconds);
        ++n;
        const std::string number = std::to_string(n);
        nlohmann::ordered_json seg;
        seg["id"] = n - 1;
        seg["text"] = " part " + number;
        seg["start"] = start;
        seg["end"] = end;
        seg["tokens"] = nlohmann::ordered_json::array({50364, 1200 + n});
        // The two words meet at the middle of the segment: for 4 to 5 seconds, " part" ends and "
        // 3" starts at 4.5. Their leading spaces make them join up to exactly the segment's text.
        seg["words"] = nlohmann::ordered_json::array(
            {{{"word", " part"}, {"start", start}, {"end", (start + end) / 2}, {"t_dtw", -1}, {"probability", 0.9}},
             {{"word", " " + number}, {"start", (start + end) / 2}, {"end", end}, {"t_dtw", -1}, {"probability", 0.8}}});
        seg["temperature"] = 0.0;
        seg["avg_logprob"] = -0.25;
        seg["no_speech_prob"] = 0.01;
        segments.push_back(std::move(seg));
        text += " part " + number;
        if (seconds <= 0) break;
    }
    reply["text"] = text;
    reply["segments"] = std::move(segments);
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    fake::Args args(argc, argv);
    // Answered before start_up, so a version call needs no model and prints no start lines. The
    // hold returns at once when its flag is absent.
    if (args.has("--version")) {
        fake::hold_version(args);
        std::cout << "whisper.cpp server (stand-in) 1.7.2\n";
        return 0;
    }
    fake::start_up(args, "whisper-server");
    // Checked after start_up, so a forced exit at start comes before a missing model. The file is
    // only opened, so its content does not matter.
    if (auto model = args.value("-m", "--model")) {
        std::ifstream probe(*model);
        if (!probe) {
            std::cerr << "error: failed to open '" << *model << "'\n";
            return 1;
        }
    }

    // The handlers below hold these by reference and may run on several threads at once, so they
    // must live until serve returns.
    fake::Health health(args.number("--fake-fail-health", 0));
    fake::Recorder recorder(args.value("--fake-record"));
    httplib::Server server;

    // Returns true once it has filled in the 503, and the caller must then leave the response
    // alone. Both routes draw on one counter: with two failures set, one GET / and one GET /health
    // use them up and the third check succeeds.
    auto loading = [&](httplib::Response& res) {
        if (!health.fail_now()) return false;
        res.status = 503;
        res.set_content(R"({"status":"loading model"})", "application/json");
        return true;
    };
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        if (!loading(res)) res.set_content("<html><body>whisper.cpp server</body></html>", "text/html");
    });
    server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
        if (!loading(res)) res.set_content(R"({"status":"ok"})", "application/json");
    });

    // The order of steps matters to tests: a request is recorded before the delay and before any
    // failure, and a forced status wins over both the missing file check and the reply file.
    server.Post("/inference", [&](const httplib::Request& req, httplib::Response& res) {
        nlohmann::ordered_json seen;
        for (const auto& [name, part] : req.files) {
            // The audio is logged by name, type and size only, while other parts are logged as
            // text. If a name comes twice, the later part replaces the earlier one.
            seen[name] = name == "file" ? nlohmann::ordered_json({{"filename", part.filename},
                                                                  {"content_type", part.content_type},
                                                                  {"bytes", part.content.size()}})
                                        : nlohmann::ordered_json(part.content);
        }
        recorder.write(seen.dump());
        fake::delay(args);
        if (auto status = args.value("--fake-inference-status")) {
            res.status = std::atoi(status->c_str());
            res.set_content(R"({"error":"stand-in failure"})", "application/json");
            return;
        }
        if (!req.has_file("file")) {
            res.status = 400;
            res.set_content(R"({"error":"no 'file' field in the request"})", "application/json");
            return;
        }
        // Read anew for each request and sent unparsed, whatever response_format asks for. A file
        // that cannot be opened gives an empty body.
        if (auto reply = args.value("--fake-reply")) {
            res.set_content(fake::read_file(*reply), "application/json");
            return;
        }
        // A missing format, or one not known below, ends in the short JSON reply that carries only
        // the text.
        const std::string format = req.has_file("response_format") ? req.get_file_value("response_format").content : "json";
        const std::string language = req.has_file("language") ? req.get_file_value("language").content : "";
        auto reply = default_reply(req.get_file_value("file").content, language);
        if (format == "text") {
            res.set_content(reply["text"].get<std::string>(), "text/plain");
        } else if (format == "verbose_json") {
            res.set_content(reply.dump(), "application/json");
        } else {
            res.set_content(nlohmann::ordered_json({{"text", reply["text"]}}).dump(), "application/json");
        }
    });

    return fake::serve(server, args);
}
