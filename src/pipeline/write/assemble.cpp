/*
 * Builds the editor document from a job's article.json and stores it. run reads the article and
 * the frame records, confined clears picture paths that resolve outside frames/, to_tiptap turns
 * the article into a node tree and serialize makes it the stored text. The database then receives
 * the article, the job's title and the prompt version, in that order. An article that cannot be
 * read is a fatal error, while a failed database write is transient and ends the run at that
 * point.
 */
#include "pipeline/write/assemble.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "db/mod.hpp"
#include "db/scheduled.hpp"
#include "db/sql.hpp"
#include "jobs/runner.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/write/fixed_texts.hpp"
#include "util/files.hpp"
#include "util/shown.hpp"
#include "util/unicode.hpp"
#include "writing/article.hpp"

namespace clipwren::pipeline::write::assemble {

namespace fs = std::filesystem;
using nlohmann::json;
using writing::article::Article;
using writing::article::Block;

namespace {

// Takes a finished text node, so the caller has already settled through text_node that there is
// something to show. The id attribute is written only when one is given, as for section headings
// and the FAQ heading.
json heading(unsigned level, json text, std::optional<std::string_view> id = std::nullopt) {
    json attrs = {{"level", level}};
    if (id) attrs["id"] = std::string(*id);
    return {{"type", "heading"}, {"attrs", std::move(attrs)}, {"content", json::array({std::move(text)})}};
}

// The pointer leads into the given vector and holds only while that vector is unchanged. With
// duplicate ids the first record wins; an unknown id gives null.
const writing::frames::FrameRecord* record_of(const std::vector<writing::frames::FrameRecord>& frames, std::string_view id) {
    auto it = std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f.id == id; });
    return it == frames.end() ? nullptr : &*it;
}

// A figure without a record is still written, with time 0 and an empty src, so its caption and
// frameId are not lost.
json video_frame(const Block::Figure& f, const std::vector<writing::frames::FrameRecord>& frames) {
    const auto* rec = record_of(frames, f.frame_id);
    // Only the record's own file under frames/ is ever named; a path from a
    // damaged or hostile frames.json ("../..", "/etc/...") is not.
    std::string src = rec && frames::is_safe_record(*rec) ? rec->path : std::string();
    return {{"type", "videoFrame"},
            {"attrs",
             {{"frameId", f.frame_id},
              {"timestampMs", rec ? rec->timestamp_ms : std::int64_t{0}},
              {"src", std::move(src)},
              {"caption", unicode::without_controls(f.caption)},
              {"alt", unicode::without_controls(f.alt)}}}};
}

// Text that is blank after cleaning adds no node. For a list this works item by item, and a list
// left with no items is dropped whole instead of becoming an empty bulletList.
void add_block(json& out, const Block& b, const std::vector<writing::frames::FrameRecord>& frames) {
    if (const auto* p = b.as<Block::Paragraph>()) {
        if (auto node = paragraph(p->text)) out.push_back(std::move(*node));
    } else if (const auto* l = b.as<Block::List>()) {
        json items = json::array();
        for (const auto& item : l->items) {
            if (auto node = paragraph(item)) {
                items.push_back({{"type", "listItem"}, {"content", json::array({std::move(*node)})}});
            }
        }
        if (!items.empty()) out.push_back({{"type", "bulletList"}, {"content", std::move(items)}});
    } else if (const auto* h = b.as<Block::Heading>()) {
        if (auto node = text_node(h->text)) {
            // A level 1 block becomes 2 and a level 9 block becomes 6.
            out.push_back(heading(std::clamp<unsigned>(h->level, kMinBlockLevel, kMaxBlockLevel), std::move(*node)));
        }
    } else if (const auto* q = b.as<Block::Quote>()) {
        if (auto node = paragraph(q->text)) {
            out.push_back({{"type", "blockquote"},
                           {"attrs", {{"timestampMs", q->timestamp_ms}}},
                           {"content", json::array({std::move(*node)})}});
        }
    } else if (const auto* f = b.as<Block::Figure>()) {
        out.push_back(video_frame(*f, frames));
    }
}

StageError store_error(const AppError& e) { return StageError::transient(e.text()); }

}  // namespace

std::optional<json> text_node(std::string_view text) {
    // Control characters from captions or a model's reply stay out of the article.
    const std::string clean = unicode::without_controls(text);
    // Trimming comes after the control characters are gone, so spaces that stood beside them are
    // cut too. The result is a view into clean and must be copied into the node before returning.
    auto trimmed = unicode::trim(clean);
    if (trimmed.empty()) return std::nullopt;
    return json{{"type", "text"}, {"text", std::string(trimmed)}};
}

std::optional<json> paragraph(std::string_view text) {
    auto node = text_node(text);
    if (!node) return std::nullopt;
    return json{{"type", "paragraph"}, {"content", json::array({std::move(*node)})}};
}

// Lays the parts out in reading order: title, summary, intro, sections, conclusion, FAQ. Each
// blank part is left out by itself, so an article without a summary still gets its intro.
json to_tiptap(const Article& article, const std::vector<writing::frames::FrameRecord>& frames) {
    json content = json::array();
    if (auto t = text_node(article.title)) content.push_back(heading(1, std::move(*t)));
    // Built by hand instead of through paragraph() because the italic mark has to be set on the
    // text node before it is wrapped.
    if (auto s = text_node(article.summary)) {
        (*s)["marks"] = json::array({{{"type", "italic"}}});
        content.push_back({{"type", "paragraph"}, {"content", json::array({std::move(*s)})}});
    }
    if (auto p = paragraph(article.intro)) content.push_back(std::move(*p));
    for (const auto& section : article.sections) {
        // The section's id becomes the heading's id attribute. With a blank heading both are
        // missing, but the blocks still follow.
        if (auto h = text_node(section.heading)) content.push_back(heading(2, std::move(*h), section.id));
        for (const auto& b : section.blocks) add_block(content, b, frames);
    }
    if (auto p = paragraph(article.conclusion)) content.push_back(std::move(*p));
    if (!article.faq.empty()) {
        const auto faq = fixed_texts::text_in(fixed_texts::Text::faq, article.language);
        // The heading text follows the article's language while the id stays "faq" in all of them.
        content.push_back(heading(2, {{"type", "text"}, {"text", std::string(faq)}}, "faq"));
        for (const auto& item : article.faq) {
            // Question and answer are tested separately, so a blank question does not remove its
            // answer.
            if (auto q = text_node(item.question)) content.push_back(heading(3, std::move(*q)));
            if (auto a = paragraph(item.answer)) content.push_back(std::move(*a));
        }
    }
    return {{"type", "doc"}, {"content", std::move(content)}};
}

std::string serialize(const json& doc) {
    // json keeps object members sorted by name; bytes that are not UTF-8
    // (never written by the readers) are replaced rather than thrown on.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Both sides are resolved before they are compared, so a link inside frames/ that points elsewhere
// fails the test. The file's parent must equal the folder itself: a picture in a subfolder of
// frames/ loses its path as well.
std::vector<writing::frames::FrameRecord> confined(const fs::path& project_dir, std::vector<writing::frames::FrameRecord> frames) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(project_dir / "frames", ec);
    for (auto& f : frames) {
        auto file = frames::record_file(project_dir, f);
        bool inside = false;
        // If the frames folder itself could not be resolved, there is nothing to compare with and
        // every path is cleared.
        if (file && !ec) {
            // Each file has its own error code; reusing ec would let one bad file affect the test
            // for the records after it.
            std::error_code fec;
            const fs::path real = fs::weakly_canonical(*file, fec);
            inside = !fec && real.parent_path() == root;
        }
        // Only the path goes. The record stays in the list, so its figure keeps the right
        // timestamp.
        if (!inside) f.path.clear();
    }
    return frames;
}

Result<void, StageError> run(PipelineRunner&, jobs::runner::StageCtx& ctx) {
    auto bytes = files::read_bytes(ctx.dir / "article.json");
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    auto article = Article::read_json(bytes.value());
    if (!article.ok()) return err(StageError::fatal(article.error().text()));
    const Article& a = article.value();

    auto read = frames::read_frames(ctx.dir);
    // Frame records are optional, unlike the article: when they cannot be read the document is
    // made without them, and its figures get an empty src.
    auto records = confined(ctx.dir, read.ok() ? std::move(read).value() : std::vector<writing::frames::FrameRecord>{});

    const std::string doc = serialize(to_tiptap(a, records));
    const auto words = static_cast<std::int64_t>(a.word_count());
    const std::string clean_title = shown::title(a.title);
    // A failure in one of the two calls further down returns after this one has succeeded, so a
    // repeated run comes through here again for the same job.
    auto stored = ctx.db.replace_article_for_job(ctx.job.id, clean_title, a.language, doc, words, a.prompt_version,
                                                 writing::article::section_notes_json(a), a.seo.write_compact());
    if (!stored.ok()) return err(store_error(stored.error()));
    // The job is named after its article; a blank title keeps the video's.
    std::optional<std::string> title;
    if (!unicode::trim(clean_title).empty()) title = clean_title;
    if (auto named = ctx.db.set_job_metadata(ctx.job.id, title, std::nullopt); !named.ok()) {
        return err(store_error(named.error()));
    }
    // This stamps the job with the running program's prompt version, while the article above is
    // stored with the version from its own file. The two differ when article.json was written
    // under another version.
    if (auto stamped = ctx.db.set_job_prompt_version(ctx.job.id, writing::article::kPromptVersion); !stamped.ok()) {
        return err(store_error(stamped.error()));
    }
    ctx.report(1.0, "article ready");
    return {};
}

}  // namespace clipwren::pipeline::write::assemble
