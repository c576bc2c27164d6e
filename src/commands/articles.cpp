// The article commands: read stored articles and their search texts, and
// save the editor's document with a bounded history of revisions.
#include <nlohmann/json.hpp>

#include <cctype>

#include "export/material.hpp"
#include "commands/mod.hpp"
#include "db/articles.hpp"
#include "db/mod.hpp"
#include "jobs/model.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "util/links.hpp"
#include "writing/article.hpp"

namespace clipwren::commands {

using exports::material::article_file;
using exports::material::read_article_file;

namespace {

// A saved document is data for the editor and the exports; it stays within
// these bounds so that no reader of it walks an unbounded text or tree.
constexpr std::size_t kMaxDocumentBytes = 16u << 20;
constexpr int kMaxDocumentDepth = clipwren::json::kDefaultMaxDepth;

constexpr std::string_view kNotADoc = "the document must be an editor document (type \"doc\")";

Reply row_reply(const db::ArticleRecord& a) {
    nlohmann::ordered_json j;
    db::to_json(j, a);
    return Reply::success(j);
}

// The deepest nesting of arrays and objects, strings skipped.
int nesting(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    return deepest;
}

AppResult<nlohmann::json> parse_document(std::string_view text) {
    auto invalid = [](std::string_view why) {
        return AppError::invalid_input("the document is not valid JSON: " + std::string(why));
    };
    if (text.size() > kMaxDocumentBytes) {
        return AppError::invalid_input("the document is too large to save (more than 16 MB)");
    }
    if (nesting(text) > kMaxDocumentDepth) return invalid("recursion limit exceeded");
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        // Without the library's "[json.exception.parse_error.101] " lead.
        if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
            what = what.substr(close + 2);
        }
        return invalid(what);
    }
}

// Link marks with any other address go; their text stays. True when one went.
bool drop_other_links(nlohmann::ordered_json& node) {
    bool dropped = false;
    if (node.is_array()) {
        for (auto& child : node) dropped = drop_other_links(child) || dropped;
        return dropped;
    }
    if (!node.is_object()) return false;
    if (auto marks = node.find("marks"); marks != node.end() && marks->is_array()) {
        auto& list = *marks;
        for (std::size_t i = list.size(); i-- > 0;) {
            const auto& m = list[i];
            if (!m.is_object() || m.value("type", nlohmann::ordered_json()) != "link") continue;
            bool ok = false;
            if (auto attrs = m.find("attrs"); attrs != m.end() && attrs->is_object()) {
                if (auto href = attrs->find("href"); href != attrs->end() && href->is_string())
                    ok = links::kept_link(href->get_ref<const std::string&>());
            }
            if (!ok) {
                list.erase(i);
                dropped = true;
            }
        }
        if (list.empty()) node.erase("marks");
    }
    if (auto content = node.find("content"); content != node.end()) dropped = drop_other_links(*content) || dropped;
    return dropped;
}

Reply save_article(const AppState& state, const std::string& id, const std::string& doc_json,
                   const std::optional<std::string>& reason) {
    auto doc = parse_document(doc_json);
    if (!doc.ok()) return Reply::failure(doc.error());
    const auto& d = doc.value();
    auto type = d.is_object() ? d.find("type") : d.end();
    if (!d.is_object() || type == d.end() || !type->is_string() || type->get_ref<const std::string&>() != "doc") {
        return Reply::failure(AppError::invalid_input(std::string(kNotADoc)));
    }
    auto words = static_cast<int64_t>(writing::article::doc_word_count(d));
    // A link to anything but a web or e-mail address is stored as its text.
    std::string stored = doc_json;
    auto ordered = nlohmann::ordered_json::parse(doc_json, nullptr, false);
    if (!ordered.is_discarded() && drop_other_links(ordered)) stored = ordered.dump();
    auto saved = state.queue->db().update_article_doc(id, stored, words, reason.value_or("edit"));
    if (!saved.ok()) return Reply::failure(saved.error());
    return Reply::null();
}

// `use` of the job's written article, or of none when there is no file yet.
template <class Use>
Reply with_written_article(const AppState& state, const std::string& job_id, Use use) {
    auto job = state.queue->db().require_job(job_id);
    if (!job.ok()) return Reply::failure(job.error());
    // The folder is named by the stored job's id, never by the argument.
    auto path = article_file(state, job.value().id);
    if (!path.ok()) return Reply::failure(path.error());
    auto text = read_article_file(path.value());
    if (!text.ok()) return Reply::failure(text.error());
    if (!text.value()) return use(nullptr);
    auto article = writing::article::Article::read_json(*text.value());
    if (!article.ok()) return Reply::failure(AppError::from_json_error(article.error().text()));
    return use(&article.value());
}

// The notes and metadata kept with the job's article; none without an article.
AppResult<std::optional<db::ArticleNotes>> kept_notes(const AppState& state, const std::string& job_id) {
    return state.queue->db().get_article_notes_for_job(job_id);
}

Reply get_article_seo(const AppState& state, const std::string& job_id) {
    auto kept = kept_notes(state, job_id);
    if (!kept.ok()) return Reply::failure(kept.error());
    if (kept.value() && kept.value()->seo_json) return Reply{Reply::Kind::ok, *kept.value()->seo_json};
    return with_written_article(state, job_id, [](const writing::article::Article* a) {
        return a ? Reply{Reply::Kind::ok, a->seo.write_compact()} : Reply::null();
    });
}

constexpr std::string_view kNotesUnread = "The notes of this article could not be read: ";

// The sections of the written article that carry notes for the editor. An
// article stored before its notes were kept with it reads them from its
// file; when that cannot be read, the reply says so rather than "no notes".
Reply get_article_warnings(const AppState& state, const std::string& job_id) {
    auto kept = kept_notes(state, job_id);
    if (!kept.ok()) return Reply::failure(kept.error());
    if (kept.value() && kept.value()->notes_json) return Reply{Reply::Kind::ok, *kept.value()->notes_json};
    const bool has_article = kept.value().has_value();
    auto unread = [](std::string why) {
        return Reply::failure(AppError::internal(std::string(kNotesUnread) + why));
    };
    // Only the job's status is read, so that a job row that cannot be read
    // still shows its article's notes.
    auto status = state.queue->db().stored_status(job_id);
    if (!status.ok()) return Reply::failure(status.error());
    if (!status.value()) return Reply::failure(AppError::not_found("job " + job_id));
    auto path = article_file(state, job_id);
    if (!path.ok()) return Reply::failure(path.error());
    auto text = read_article_file(path.value());
    if (!text.ok()) return unread(text.error().message() + ".");
    if (!text.value()) {
        if (!has_article) return Reply::success(nlohmann::ordered_json::array());
        return unread("its file " + path.value().string() + " is missing.");
    }
    auto article = writing::article::Article::read_json(*text.value());
    if (!article.ok()) return unread(path.value().string() + " is damaged (" + article.error().text() + ").");
    return Reply{Reply::Kind::ok, writing::article::section_notes_json(article.value())};
}

// A command whose one string argument goes to `run`.
template <class Run>
Command with_string(const char* name, const char* arg, Run run, const char* doc) {
    return Command{name,
                   [name, arg, run](const AppState& state, const nlohmann::json& args) -> Reply {
                       auto value = arg_string(args, name, arg);
                       if (!value.ok()) return value.error();
                       return run(state, value.value());
                   },
                   true, doc};
}

}  // namespace

void register_article_commands(Registry& r) {
    r.add(with_string(
        "get_article", "id",
        [](const AppState& state, const std::string& id) {
            auto a = state.queue->db().require_article(id);
            return a.ok() ? row_reply(a.value()) : Reply::failure(a.error());
        },
        "The stored article with this id."));
    r.add(with_string(
        "get_article_for_job", "job_id",
        [](const AppState& state, const std::string& job_id) {
            auto a = state.queue->db().get_article_for_job(job_id);
            if (!a.ok()) return Reply::failure(a.error());
            return a.value() ? row_reply(*a.value()) : Reply::null();
        },
        "The job's article, or null when it has none."));
    r.add({"list_articles",
           [](const AppState& state, const nlohmann::json&) {
               auto list = state.queue->db().list_articles();
               if (!list.ok()) return Reply::failure(list.error());
               nlohmann::ordered_json out = nlohmann::ordered_json::array();
               for (const auto& a : list.value()) {
                   nlohmann::ordered_json j;
                   db::to_json(j, a);
                   out.push_back(std::move(j));
               }
               return Reply::success(out);
           },
           true, "Every article, newest first, without its document."});
    r.add(with_string("get_article_seo", "job_id", get_article_seo,
                      "Search-engine metadata that goes with the article (not part of the body)."));
    r.add(with_string("get_article_warnings", "job_id", get_article_warnings,
                      "The writer's notes for the editor, section by section."));
    r.add({"save_article",
           [](const AppState& state, const nlohmann::json& args) {
               auto id = arg_string(args, "save_article", "id");
               if (!id.ok()) return id.error();
               auto doc = arg_string(args, "save_article", "doc_json");
               if (!doc.ok()) return doc.error();
               auto reason = arg_opt_string(args, "save_article", "reason");
               if (!reason.ok()) return reason.error();
               return save_article(state, id.value(), doc.value(), reason.value());
           },
           true, "Saves the editor's document. Every save keeps a revision (newest 50)."});
}

}  // namespace clipwren::commands
