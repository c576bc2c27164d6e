#pragma once
// A web page of our own with an HTML5 video and its one captions track,
// English unless told, served from a folder that holds "clip.mp4" and
// "clip.{language}.vtt"; and the host's writer set up as the road tests have it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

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

// A cloud job of a long article from the page at `link`, in the given
// style and content type, run to its end; its id once it is done.
inline std::string write_page_up(Host& host, const std::string& link, const std::string& style,
                                 const std::string& content_type) {
    nlohmann::json job = host.call(
        "create_job", {{"input",
                        {{"source", link},
                         {"options", {{"ai_mode", "cloud"}, {"format", "long_form"}, {"style", style},
                                      {"content_type", content_type}, {"density", "medium"}, {"own_video", false}}}}}});
    const std::string id = job["id"];
    nlohmann::json settled = wait_until_settled(host, id);
    EXPECT_EQ(settled["status"], "done") << settled.dump();
    return settled["status"] == "done" ? id : std::string();
}

}  // namespace clipwren::testing
