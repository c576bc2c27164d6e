#pragma once
// The real command table over a real database with one job whose article,
// article.json and pictures are written by each test, and dialogs that
// answer with a chosen path or as if closed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/app_fixture.hpp"
#include "commands/dialogs.hpp"
#include "jobs/fixture.hpp"
#include "support/paths.hpp"
#include "util/files.hpp"

namespace clipwren::testing {

// Dialogs that answer with `answer` (none: closed) and record what they were asked.
class ScriptedDialogs : public commands::dialogs::Dialogs {
public:
    std::optional<std::filesystem::path> answer;
    std::vector<std::string> asked;  // "folder", or "save:{name}:{filter}:{pattern}"

    std::optional<std::filesystem::path> open_file(const commands::dialogs::OpenFile&) override {
        record("open");
        return answer;
    }
    std::optional<std::filesystem::path> save_file(const commands::dialogs::SaveFile& o) override {
        std::string f = o.filters.empty() ? "" : o.filters[0].name + ":" + (o.filters[0].patterns.empty() ? "" : o.filters[0].patterns[0]);
        record("save:" + o.suggested_name + ":" + f + ":" + std::to_string(o.filters.size()));
        return answer;
    }
    std::optional<std::filesystem::path> pick_folder(const commands::dialogs::PickFolder&) override {
        record("folder");
        return answer;
    }

private:
    void record(std::string what) {
        std::lock_guard lock(mu_);
        asked.push_back(std::move(what));
    }
    std::mutex mu_;
};

// A tiny PNG (1 x 1) and a JPEG header of 1600 x 900 pixels: enough for the
// renderers and the exports, which never decode pictures.
inline std::string tiny_png() {
    static const unsigned char b[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49,
        0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D, 0xB0,
        0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}
inline std::string jpeg_header() {
    return std::string("\xFF\xD8\xFF\xE0\x00\x04JF\xFF\xC0\x00\x11\x08\x03\x84\x06\x40\x03\x01\x22\x00", 21);
}

class ExportTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        dialogs = std::make_shared<ScriptedDialogs>();
        commands::dialogs::install(dialogs);
        sql(db, "INSERT INTO jobs (id, options_json, status, routing_json, created_at, updated_at) "
                "VALUES (?1, '{}', 'done', '{}', 1, 1)",
            job);
        std::filesystem::create_directories(project() / "frames");
    }
    void TearDown() override { commands::dialogs::install(nullptr); }

    std::filesystem::path project() const { return dir / "projects" / job; }

    void put_article(const nlohmann::json& doc, const std::string& title = "Title", const std::string& language = "en") {
        sql(db, "INSERT OR REPLACE INTO articles (id, job_id, title, language, doc_json, word_count, created_at, updated_at) "
                "VALUES ('a1', ?1, ?2, '" + language + "', ?3, 10, 1, 1)",
            job, title, doc.dump());
    }
    // article.json with the fields every article (and its search texts) has, and `article`'s members over them.
    void put_article_json(const nlohmann::json& article) {
        nlohmann::json full = {{"title", "Title"}, {"language", "en"}, {"summary", ""},
                               {"prompt_version", "2025-09-z"}, {"sections", nlohmann::json::array()}};
        full.update(article);
        if (full.contains("seo") && full["seo"].is_object()) {
            nlohmann::json seo = {{"meta_title", ""}, {"meta_description", ""}, {"slug", ""},
                                  {"keywords", nlohmann::json::array()}};
            seo.update(full["seo"]);
            full["seo"] = seo;
        }
        ASSERT_TRUE(files::write_bytes(project() / "article.json", full.dump()).ok());
    }
    void put_frame(const std::string& rel, const std::string& bytes) {
        std::filesystem::create_directories((project() / rel).parent_path());
        ASSERT_TRUE(files::write_bytes(project() / rel, bytes).ok());
    }

    std::shared_ptr<ScriptedDialogs> dialogs;
    std::string job = "0b0e2f4a-1111-4222-8333-444455556666";
};

// Compares with the golden file; CLIPWREN_WRITE_GOLDEN=1 writes it instead.
inline void expect_golden(const std::string& actual, const std::string& name) {
    auto path = source_dir() / "tests/fixtures/export" / name;
    if (std::getenv("CLIPWREN_WRITE_GOLDEN") != nullptr) {
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(files::write_bytes(path, actual).ok());
        return;
    }
    auto expected = files::read_bytes(path);
    ASSERT_TRUE(expected.ok()) << "missing golden file " << path;
    EXPECT_EQ(actual, *expected) << "differs from " << name;
}

}  // namespace clipwren::testing
