// Memory around a large saved document: a 15 MB editor document saved five
// times through the command table and read back, as the editor does, with the
// program's resident memory before, at its peak and after, and what giving
// the allocator's free pages back to the system leaves.
#include <malloc.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "commands/mod.hpp"
#include "db/mod.hpp"
#include "db/sql.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "support/desktop.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Seeds a temporary database with one job and one article, then drives the save and read commands
// through the same registry and state, passing arguments as JSON text. The large document and its
// argument string are built before the first memory reading and stay alive to the end, so they
// weigh on every resident figure alike and the differences come from the rounds. The readings have
// a fixed order: before, peak, after, and last the one that follows the trim.
long rss_mb() { return testing::memory_of(::getpid()).rss_kib / 1024; }

// Paragraphs of marked text until the document's JSON reaches `bytes`.
std::string document(std::size_t bytes) {
    Json content = Json::array();
    // A running total of the paragraphs' own dumps, with 1 for the comma after each, saves dumping
    // the whole array at every step. The outer object is not counted, so the text ends slightly
    // longer than the total.
    std::size_t size = 0;
    for (int i = 0; size < bytes; ++i) {
        Json p = {{"type", "paragraph"},
                  {"content",
                   {{{"type", "text"}, {"text", "Compost needs air and water every week, so the heap stays warm "}},
                    {{"type", "text"}, {"text", "while worms"}, {"marks", {{{"type", "bold"}}}}},
                    {{"type", "text"}, {"text", " turn green waste into soil " + std::to_string(i) + "."}}}}};
        size += p.dump().size() + 1;
        content.push_back(std::move(p));
    }
    return Json{{"type", "doc"}, {"content", content}}.dump();
}

}  // namespace

int main() {
    testing::TempDir dir;
    auto opened = db::Db::open(dir / "clipwren.db");
    if (!opened.ok()) return 1;
    auto db = opened.value();
    {
        // The ids tie the parts together: the article points to 'job', save_article is given 'a1'
        // and the read asks by 'job'. The block ends this connection's scope before the commands
        // run.
        auto conn = db.connect().value();
        (void)conn.exec("INSERT INTO jobs (id, options_json, status, routing_json, created_at, updated_at) "
                        "VALUES ('job', '{}', 'done', '{}', 0, 0)");
        (void)conn.exec("INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, updated_at) "
                        "VALUES ('a1', 'job', 'T', 'en', '{\"type\":\"doc\"}', 1, 0, 0)");
    }
    AppState state;
    state.queue = jobs::queue::JobQueue::create(db, dir / "projects", nullptr);
    state.data_dir = dir.path();
    auto registry = commands::build_registry();

    const std::string doc = document(15u << 20);
    // The document goes in as a string, not as a nested object, so its quotes are escaped again
    // and the arguments are longer than the document itself.
    const std::string args = Json{{"id", "a1"}, {"docJson", doc}}.dump();
    const long before = rss_mb();
    auto t = Clock::now();
    for (int i = 0; i < 5; ++i) {
        auto saved = commands::dispatch_sync(registry, &state, "save_article", args);
        if (saved.kind != commands::Reply::Kind::ok) {
            std::fprintf(stderr, "save_article: %s\n", saved.body.c_str());
            return 1;
        }
        // Both replies live only inside the loop body, so a round's bodies are released before the
        // next round and before the later reading.
        auto read = commands::dispatch_sync(registry, &state, "get_article_for_job", R"({"jobId":"job"})");
        if (read.kind != commands::Reply::Kind::ok) return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count() / 5;
    const long peak = testing::memory_of(::getpid()).peak_kib / 1024;
    const long after = rss_mb();
    // Asks glibc to hand free heap pages back to the system. The drop from `after` is memory that
    // was already free but still counted as resident.
    malloc_trim(0);
    const long trimmed = rss_mb();
    std::printf("A %.1f MB document saved and read back five times: %.0f ms a round; memory %ld MB before, peak %ld MB, "
                "%ld MB after, %ld MB once the allocator's free pages are returned\n",
                static_cast<double>(doc.size()) / (1 << 20), ms, before, peak, after, trimmed);
    return 0;
}
