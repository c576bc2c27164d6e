#pragma once
// A finished job seeded straight into a data folder, as the assemble stage
// leaves it: the job's row, its stored article, its project folder with
// `article.json` and its pictures, past the first-run setup.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/mod.hpp"
#include "support/sqlite_file.hpp"

namespace clipwren::testing {

struct FinishedJob {
    std::string id;
    std::string title;
    std::string source_url;
    long duration_ms = 0;
    nlohmann::json doc;  // the stored article
    int word_count = 0;
    nlohmann::json seo;  // `article.json`'s "seo"
    // frames/f00001.jpg and on, from ffmpeg's test source, of `picture_size` ("WxH").
    int pictures = 0;
    std::string picture_size = "320x180";
};

// In the real database file the program then opens. False when something could not be written.
inline bool seed_finished_job(const std::filesystem::path& data, const FinishedJob& job) {
    const std::filesystem::path db = data / "clipwren.db";
    if (!db::Db::open(db).ok()) return false;
    const nlohmann::json options = {{"ai_mode", "cloud"}, {"format", "long_form"}, {"style", "tutorial"},
                                    {"density", "medium"}, {"content_type", "seo"}, {"depth", "fast"},
                                    {"own_video", false}, {"ai_images", false}, {"hide_faces", "off"}};
    const std::string now = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    exec_sql(db, "INSERT INTO settings (key, value_json) VALUES ('setup_complete', 'true')");
    exec_sql(db,
             "INSERT INTO jobs (id, source_url, source_kind, title, duration_ms, options_json, status, stage, progress, "
             "error, routing_json, prompt_version, created_at, updated_at) VALUES (?1, ?2, 'youtube', ?3, ?4, ?5, "
             "'done', NULL, 1, NULL, '{\"write\":\"cloud\"}', NULL, ?6, ?6)",
             {job.id, job.source_url, job.title, std::to_string(job.duration_ms), options.dump(), now});
    exec_sql(db,
             "INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, 'en', ?4, ?5, ?6, ?6)",
             {"a-" + job.id, job.id, job.title, job.doc.dump(), std::to_string(job.word_count), now});
    if (::testing::Test::HasFailure()) return false;
    const std::filesystem::path project = data / "projects" / job.id;
    std::filesystem::create_directories(project / "frames");
    std::ofstream(project / "article.json") << nlohmann::json{{"title", job.title},
                                                              {"language", "en"},
                                                              {"summary", ""},
                                                              {"prompt_version", "v"},
                                                              {"sections", nlohmann::json::array()},
                                                              {"seo", job.seo}}
                                                   .dump();
    if (job.pictures == 0) return true;
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + job.picture_size +
                            ":rate=1 -frames:v " + std::to_string(job.pictures) + " '" +
                            (project / "frames" / "f%05d.jpg").string() + "'";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace clipwren::testing
