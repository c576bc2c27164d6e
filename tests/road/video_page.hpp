#pragma once
// A web page of our own with an HTML5 video and its one captions track,
// English unless told, served from a folder that holds "clip.mp4" and
// "clip.{language}.vtt"; and the host's writer set up as the road tests have it.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"
#include "support/test_host.hpp"

namespace clipwren::testing {

class VideoPage {
public:
    explicit VideoPage(const std::filesystem::path& folder, std::string title = "Trimming clips in the timeline editor",
                       std::string language = "en") {
        server_.server().Get("/watch", [title, language](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"(<!DOCTYPE html>
<html><head><title>)" + title + R"(</title></head>
<body><h1>Trimming clips</h1>
<video controls width="96" height="64">
  <source src="/media/clip.mp4" type="video/mp4">
  <track kind="captions" srclang=")" + language + R"(" label=")" + language + R"(" src="/media/clip.)" + language + R"(.vtt">
</video></body></html>)",
                            "text/html");
        });
        server_.server().set_mount_point("/media", folder.string());
        server_.start();
    }
    std::string link() const { return server_.url("/watch"); }

private:
    LoopbackServer server_;
};

// The host's writer: an OpenAI-compatible provider at `base`, the default for cloud jobs.
inline void use_writer_at(Host& host, const std::string& base) {
    host.call("save_provider", {{"config",
                                 {{"id", "compatible"}, {"kind", "open_ai_compatible"}, {"name", "Writer"},
                                  {"base_url", base}, {"model", "m"}, {"vision", false}, {"requires_key", false}}},
                                {"apiKey", nullptr}});
    host.call("set_default_cloud_provider", {{"id", "compatible"}});
}

// A cloud job of the page's link (long form, a tutorial at medium density,
// someone else's video, with `options` over those), run by the host until
// it settled: the job as it then stands.
inline nlohmann::json settled_page_job(Host& host, const VideoPage& page,
                                       const nlohmann::json& options = nlohmann::json::object()) {
    nlohmann::json o = {{"ai_mode", "cloud"}, {"format", "long_form"}, {"style", "tutorial"},
                        {"density", "medium"}, {"own_video", false}};
    o.update(options);
    nlohmann::json job = host.call("create_job", {{"input", {{"source", page.link()}, {"options", o}}}});
    nlohmann::json settled = wait_until_settled(host, job["id"].get<std::string>());
    if (!settled.is_object()) settled = {{"id", job["id"]}, {"status", "never settled"}};
    return settled;
}

}  // namespace clipwren::testing
