/*
 * Has an image service draw illustrations for some sections of an article and files them among the
 * job's stills under ids that begin with "ai". The stage first goes through the reasons to make
 * none, then picks sections, fetches a JPEG for each, and adds a file, a record and a figure block
 * per picture. The article and the records change in memory and are saved after the loop, the
 * records first. The ids carry the state between runs: a figure with such an id ends a rerun at
 * once, while such records without a figure are dropped and made anew.
 */
#include "pipeline/frames/illustrate.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "ai/config.hpp"
#include "ai/keys.hpp"
#include "ai/router.hpp"
#include "jobs/runner.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/mod.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/image.hpp"
#include "util/log.hpp"
#include "util/shown.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "writing/article.hpp"

namespace clipwren::pipeline::frames::illustrate {

namespace fs = std::filesystem;
using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;

namespace {

// Compares the characters itself because std::isspace is undefined for negative char values, which
// the bytes of UTF-8 text can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string first_chars(std::string_view text, std::size_t count) {
    return text::lossy_utf8(unicode::take_chars(text, count));
}

bool blank(std::string_view s) { return text::trim_ascii(s).empty(); }

// A paragraph of nothing but white space counts as no text. The pointer leads into the section's
// own blocks, so it must not be used once insert_figure has changed them.
const Block::Paragraph* first_text(const ArticleSection& s) {
    for (const auto& b : s.blocks) {
        if (const auto* p = std::get_if<Block::Paragraph>(&b.v); p && !blank(p->text)) return p;
    }
    return nullptr;
}

}  // namespace

// A failed read, an absent value and a blank one all end in the fallback. Quotes around the value
// are peeled off, so "high" with its quotes and high without them mean the same.
std::string setting(const jobs::runner::StageCtx& ctx, std::string_view key, std::string_view fallback) {
    auto stored = ctx.db.get_setting(key);
    // v only looks into stored, which is why the result is copied into a string before stored goes
    // out of scope.
    std::string_view v = stored.ok() && stored.value() ? std::string_view(*stored.value()) : std::string_view();
    v = text::trim_ascii(v);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // Trimmed a second time, for blanks that stood inside the quotes.
    v = text::trim_ascii(v);
    return v.empty() ? std::string(fallback) : std::string(v);
}

// Line breaks and runs of blanks become single spaces before the text is cut, so the 280
// characters are spent on words and the prompt keeps its own line structure.
std::string image_prompt(std::string_view heading, std::string_view paragraph) {
    std::string joined;
    std::size_t i = 0;
    while (i < paragraph.size()) {
        while (i < paragraph.size() && is_space(paragraph[i])) ++i;
        std::size_t j = i;
        while (j < paragraph.size() && !is_space(paragraph[j])) ++j;
        // Blanks at the end of the paragraph leave an empty word here; skipping it avoids a
        // trailing space.
        if (j > i) {
            if (!joined.empty()) joined += ' ';
            joined.append(paragraph.substr(i, j - i));
        }
        i = j;
    }
    return fmt::format(
        "An editorial illustration for a blog article section titled \"{}\". The section is about: {}\nStyle: clean, "
        "modern, flat vector illustration with soft colours and a simple, uncluttered composition. No text, no "
        "letters, no numbers, no logos, no watermarks, and no real people or recognisable faces.",
        heading, first_chars(joined, 280));
}

// Looks for a string at error.message in a JSON reply. Any other reply, such as an HTML page or
// JSON of another shape, is given back as its first 200 characters.
std::string api_message(std::string_view body) {
    // With these arguments a syntax error gives a discarded value instead of an exception.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
        auto e = j.find("error");
        if (e != j.end() && e->is_object()) {
            auto m = e->find("message");
            if (m != e->end() && m->is_string()) return m->get<std::string>();
        }
    }
    return first_chars(body, 200);
}

// All trailing slashes go first, so a base ending in /v1 and one ending in /v1/ give the same
// address.
std::string endpoint(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return fmt::format("{}/images/generations", base);
}

std::string request_body(std::string_view model, std::string_view quality, std::string_view prompt) {
    // Plain json keeps its keys sorted, the order the service is sent.
    nlohmann::json body = {{"model", model},        {"n", 1},          {"output_compression", 85},
                           {"output_format", "jpeg"}, {"prompt", prompt}, {"quality", quality},
                           {"size", "1536x1024"}};
    // By default dump throws on text that is not valid UTF-8; with replace, the bad bytes turn
    // into U+FFFD and the request can still be sent.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The two kinds steer the loop in make_pictures: after failed it goes on to the next section,
// after refused it ends, because the next request would meet the same answer.
GenerateError failed(std::string m) { return {GenerateError::Kind::failed, std::move(m)}; }
GenerateError refused(std::string m) { return {GenerateError::Kind::refused, std::move(m)}; }

// The service's words as they are shown: without the key in use or anything key-like, bounded and inert.
std::string shown_reply(std::string_view text, std::string_view key) { return shown::scrubbed(text, {std::string(key)}); }

}  // namespace

// Checks the address and the key before anything is sent, makes one request without a retry, and
// gives back the picture encoded anew as JPEG. When the caller asks to stop, the error has the
// kind stopped and no message.
Result<std::string, GenerateError> generate(std::string_view base, std::string_view key, std::string_view model,
                                            std::string_view quality, std::string_view prompt,
                                            std::function<bool()> cancelled) {
    const std::string url = endpoint(base);
    // The key and the section's text travel in this request, so an unencrypted connection is
    // accepted only if it does not leave the computer.
    if (!url.starts_with("https://") && !(url.starts_with("http://") && http::is_loopback_url(url))) {
        return err(refused("the image service address must start with https:// (plain http only to this computer)"));
    }
    // A line break in a header value would end the header and begin another one.
    if (key.find_first_of("\r\n") != std::string_view::npos) {
        return err(refused("the OpenAI key holds a line break; enter it again under AI Model"));
    }
    http::Request req;
    req.method = http::Method::post;
    req.url = url;
    req.headers.push_back({"Authorization", fmt::format("Bearer {}", key), true});
    req.headers.push_back({"Content-Type", "application/json", false});
    req.body = request_body(model, quality, prompt);
    req.total_timeout = std::chrono::seconds(180);
    // The key goes only to the address checked above. A redirect comes back as a 3xx status and
    // becomes an error further down.
    req.redirects = http::Redirects::none;
    req.max_response_bytes = kMaxReplyBytes;
    req.cancelled = cancelled;
    auto sent = http::send(req);
    if (!sent.ok()) {
        const auto& e = sent.error();
        // Asked before the other causes, since a stopped request also comes back as an error and
        // would be shown as a network fault. The function may be empty, and calling it then would
        // throw.
        if (cancelled && cancelled()) return err(GenerateError{GenerateError::Kind::stopped, {}});
        if (e.kind == http::ErrorKind::too_large) return err(failed("the image service sent a reply that is too large"));
        return err(failed(shown_reply("could not reach the image service: " + e.message, key)));
    }
    const long status = sent->status;
    const std::string body = text::lossy_utf8(sent->body);
    if (status < 200 || status > 299) {
        // A service can quote the key it was sent, and this text goes on to the log, the progress
        // line and the article.
        std::string message = shown_reply(api_message(body), key);
        // A reply without a word of its own (a redirect, an empty error page) still says what came.
        if (text::trim_ascii(message).empty()) message = fmt::format("the image service answered {} with no message", status);
        // Key not accepted, payment required, access forbidden, not found: none of these changes
        // from one section to the next.
        if (status == 401 || status == 402 || status == 403 || status == 404) return err(refused(message));
        // 429 stands both for too many requests at the moment and for a used-up quota, and only
        // the wording tells them apart. The first stays failed, so later sections are still tried;
        // the second ends the loop.
        if (status == 429) {
            const std::string l = text::lower_ascii(message);
            if (l.find("quota") != std::string::npos || l.find("billing") != std::string::npos) return err(refused(message));
        }
        return err(failed(message));
    }
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        try {
            // The first parse only tells that the text is bad. Parsing the same text again with
            // exceptions on fails in the same way and supplies the message for the user.
            [[maybe_unused]] auto again = nlohmann::json::parse(body);
        } catch (const nlohmann::json::exception& e) {
            return err(failed(std::string("unexpected reply of the image service: ") + e.what()));
        }
    }
    // Stays null for every shape other than a string at data[0].b64_json, so one test below covers
    // them all. It points into j, which has to outlive it.
    const nlohmann::json* b64 = nullptr;
    if (j.is_object()) {
        auto data = j.find("data");
        if (data != j.end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
            auto f = (*data)[0].find("b64_json");
            if (f != (*data)[0].end() && f->is_string()) b64 = &*f;
        }
    }
    if (b64 == nullptr) return err(failed("the image service sent no picture"));
    auto bytes = base64::decode(b64->get_ref<const std::string&>());
    if (!bytes) return err(failed("the picture could not be read: it is not valid base64"));
    const std::string raw(bytes->begin(), bytes->end());
    // The size is asked for before the full decode, so a small file that declares huge dimensions
    // is turned away before memory is taken for its pixels.
    auto size = image::dimensions(raw);
    if (!size.ok()) return err(failed("the picture could not be read: " + size.error()));
    if (size->first > kMaxSide || size->second > kMaxSide) {
        return err(failed(fmt::format("the picture could not be read: it is too large ({} x {} pixels)", size->first,
                                      size->second)));
    }
    auto picture = image::decode(raw);
    if (!picture.ok()) return err(failed("the picture could not be read: " + picture.error()));
    // The picture is saved under a .jpg name, so it is encoded as JPEG whatever format arrived.
    // JPEG has no transparency, hence the step to RGB first.
    auto jpeg = image::encode_jpeg(image::to_rgb(picture.value()), 85);
    if (!jpeg.ok()) return err(failed(jpeg.error()));
    return std::move(jpeg).value();
}

// A section needs text to build a prompt from, and those whose id begins with "x-" are passed
// over. The positions come back ascending, and there are fewer than count when too few sections
// qualify.
std::vector<std::size_t> pick_sections(const std::vector<ArticleSection>& sections, std::size_t count) {
    std::vector<std::size_t> eligible;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (!sections[i].id.starts_with("x-") && first_text(sections[i]) != nullptr) eligible.push_back(i);
    }
    if (count == 0 || eligible.empty()) return {};
    if (count >= eligible.size()) return eligible;
    std::vector<std::size_t> out;
    // Spreads the picks over the article: with 7 eligible sections and a count of 3, i * 7 / 3
    // gives 0, 2 and 4. As count is smaller than the size here, no position comes twice and none
    // runs past the end.
    for (std::size_t i = 0; i < count; ++i) out.push_back(eligible[i * eligible.size() / count]);
    return out;
}

// The figure goes right below the first paragraph block, or to the end of a section that has none.
// The caption is given twice because it fills two fields of the figure.
void insert_figure(ArticleSection& section, const std::string& frame_id, const std::string& caption) {
    Block figure(Block::Figure{frame_id, caption, caption});
    auto it = std::find_if(section.blocks.begin(), section.blocks.end(),
                           [](const Block& b) { return std::holds_alternative<Block::Paragraph>(b.v); });
    if (it == section.blocks.end()) {
        section.blocks.push_back(std::move(figure));
    } else {
        section.blocks.insert(it + 1, std::move(figure));
    }
}

namespace {

std::size_t picture_count(const jobs::model::JobOptions& o) {
    using jobs::model::ArticleFormat;
    using jobs::model::FrameDensity;
    // A summary gets two pictures whatever density is set.
    if (o.format == ArticleFormat::summary) return 2;
    switch (o.density) {
        case FrameDensity::low: return 2;
        case FrameDensity::medium: return 3;
        case FrameDensity::high: return 5;
    }
    return 2;
}

constexpr std::string_view kNoOpenAi = "no pictures: connect OpenAI under AI Model to get pictures";

// The article's own note when every picture asked for failed; it stands on
// the first section with the notes about the whole article.
constexpr std::string_view kNoPicturesNote = "No pictures could be made for this article";

// The text has to begin with kNoPicturesNote, because drop_no_pictures_note finds old notes by
// that start. The reason gets a full stop only if it lacks one: "timed out" becomes "timed out.
// Check that", and an empty reason is replaced by a fixed phrase.
std::string no_pictures_note(GenerateError::Kind kind, const std::string& why) {
    const std::string_view next = kind == GenerateError::Kind::refused
                                      ? "Check the OpenAI key and its billing under AI Model"
                                      : "Check that this computer is online and that OpenAI answers";
    return fmt::format("{0}: {2}{1} {3}, then start a new analysis to get pictures.", kNoPicturesNote, text::trim_ascii(why).ends_with('.') ? "" : ".",
                       text::trim_ascii(why).empty() ? std::string_view("the image service gave no reason")
                                                     : text::trim_ascii(why),
                       next);
}

// Takes out the note an earlier run left; whether there was one.
bool drop_no_pictures_note(Article& article) {
    bool dropped = false;
    for (auto& s : article.sections) {
        // With |= the removal runs for every section, even after a note was found; a
        // short-circuiting || would leave later ones in place.
        dropped |= std::erase_if(s.warnings, [](const std::string& w) { return w.starts_with(kNoPicturesNote); }) > 0;
    }
    return dropped;
}

}  // namespace

namespace {

StageResult make_pictures(PipelineRunner& runner, StageCtx& ctx, std::size_t& made, bool& failed);

}  // namespace

StageResult run(PipelineRunner& runner, StageCtx& ctx) {
    // Pictures made by an earlier run count as made; none wanted is a stage
    // that had nothing to do for this job, none made of those asked for is
    // one that fell short.
    std::size_t made = 0;
    bool failed = false;
    auto result = make_pictures(runner, ctx, made, failed);
    // Both marks are set only on success; an error or a stop goes back to the runner as it is.
    if (result.ok() && failed) ctx.fall_short();
    else if (result.ok() && made == 0) ctx.skip();
    return result;
}

namespace {

// Early returns with ok_v leave made at 0, which run turns into a skipped stage; the exception is
// the one that finds pictures from an earlier run.
StageResult make_pictures(PipelineRunner& runner, StageCtx& ctx, std::size_t& made, bool& failed) {
    using jobs::model::ContentType;
    const auto& job = ctx.job;
    const auto& o = job.options;
    // A video that came from a file counts as the user's own; for other sources the option
    // decides, and unset means no. Own videos get pictures only with ai_images set, while for the
    // others that option is not looked at.
    const bool own_video = job.source_kind == jobs::model::SourceKind::file || o.own_video.value_or(false);
    if (o.content_type == ContentType::podcast || o.content_type == ContentType::interview) return ok_v;
    if (own_video && !o.ai_images) return ok_v;

    // Section text leaves this computer only where the job's AI mode lets
    // anything go to a cloud service.
    ai::types::CompletionRequest probe;
    // The guard is asked with a fixed sample text, so its answer is known before a key is looked
    // up or the article is read. The separate test for the local mode keeps such a job from
    // depending on the guard's answer.
    probe.messages.push_back(ai::types::Message::user("section text"));
    if (o.ai_mode == jobs::model::AiMode::local ||
        !ai::router::apply_privacy_guard(std::move(probe), true, o.ai_mode, ai::router::Role::Write).ok()) {
        ctx.report(1.0, "no pictures: they need a cloud AI, and this job runs only on your computer");
        return ok_v;
    }

    auto settings = ctx.db.load_ai_settings();
    if (!settings.ok()) return err(StageError::transient(settings.error().text()));
    // Points into settings, which therefore has to live until the last use of openai below. The
    // first provider of this kind wins.
    const ai::config::ProviderConfig* openai = nullptr;
    for (const auto& p : settings.value().providers) {
        if (p.kind == ai::config::ProviderKind::OpenAi) {
            openai = &p;
            break;
        }
    }
    // Stays empty without a provider, a router or a key store, and when the lookup fails; all of
    // these end in the same hint to the user, as a blank key does.
    std::optional<std::string> key;
    if (openai != nullptr && runner.router() && runner.router()->keys()) {
        auto got = runner.router()->keys()->get(openai->id);
        if (got.ok()) key = got.value();
    }
    if (!key || blank(*key)) {
        ctx.report(1.0, std::string(kNoOpenAi));
        return ok_v;
    }

    auto bytes = files::read_bytes(ctx.dir / "article.json");
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    auto parsed = Article::read_json(bytes.value());
    if (!parsed.ok()) return err(StageError::fatal(parsed.error().text()));
    Article article = std::move(parsed).value();
    for (const auto& s : article.sections) {
        for (const auto& b : s.blocks) {
            // article.json is written last, so one such figure shows that the earlier run got to
            // its end. The 1 only tells run that there are pictures; they are not counted.
            if (const auto* f = std::get_if<Block::Figure>(&b.v); f && f->frame_id.starts_with("ai")) {
                made = 1;
                return ok_v;
            }
        }
    }

    // Only a missing list counts as empty; a damaged one is not written over.
    std::vector<writing::frames::FrameRecord> records;
    if (fs::exists(ctx.dir / "frames.json")) {
        auto existing = frames::read_frames(ctx.dir);
        if (!existing.ok()) return err(StageError::fatal("frames.json cannot be read: " + existing.error()));
        records = std::move(existing).value();
    }
    // Pictures of an earlier run that never reached article.json.
    std::erase_if(records, [](const writing::frames::FrameRecord& r) { return r.id.starts_with("ai"); });

    const auto picked = pick_sections(article.sections, picture_count(o));
    if (picked.empty()) return ok_v;

    const std::string model = setting(ctx, "image_model", kDefaultModel);
    const std::string quality = setting(ctx, "image_quality", kDefaultQuality);
    const std::string base =
        openai->base_url && !blank(*openai->base_url) ? *openai->base_url : std::string(kDefaultBase);
    // This made is the result of the folder call and hides the picture counter for this statement
    // only.
    if (auto made = files::create_dirs(ctx.dir / "frames"); !made.ok()) return err(StageError::fatal(made.error()));

    std::optional<std::string> last_failure;
    GenerateError::Kind last_kind = GenerateError::Kind::failed;
    for (std::size_t i = 0; i < picked.size(); ++i) {
        // A stop saves neither article nor records. Picture files already written do no harm: the
        // next run finds no figure in the article, starts at ai1 again and writes them anew.
        if (ctx.stop_requested()) return err(StageError::interrupted());
        ctx.report(double(i) / double(picked.size()), fmt::format("making picture {} of {}", i + 1, picked.size()));
        ArticleSection& section = article.sections[picked[i]];
        const auto* paragraph = first_text(section);
        const std::string prompt = image_prompt(section.heading, paragraph ? paragraph->text : std::string());
        // The picture shows no moment of the video; the middle of its section, 75000 for 60000 to
        // 90000, gives it a place in the time order of the records.
        const int64_t t = (section.start_ms + section.end_ms) / 2;
        auto picture = generate(base, *key, model, quality, prompt, [&ctx] { return ctx.stop_requested(); });
        if (!picture.ok()) {
            const auto& e = picture.error();
            if (e.kind == GenerateError::Kind::stopped) return err(StageError::interrupted());
            last_failure = e.message;
            last_kind = e.kind;
            if (e.kind == GenerateError::Kind::refused) {
                log::warn("pipeline::frames::illustrate", "job {}: the image service refused: {}", job.id, shown::for_log(e.message));
                break;
            }
            log::warn("pipeline::frames::illustrate", "job {}: no picture for \"{}\": {}", job.id, shown::for_log(section.heading),
                      shown::for_log(e.message));
            continue;
        }
        writing::frames::FrameRecord r;
        // Counts the pictures made and not the sections tried, so the ids have no gaps: if the
        // first section fails, the second gets ai1. The form is one that is_safe_record accepts.
        r.id = fmt::format("ai{}", made + 1);
        r.timestamp_ms = t;
        r.path = frames::frame_path(r.id);
        // Neither hash nor sharpness is measured for a generated picture, and frames_json has no
        // null for a missing hash, so both get fixed values.
        r.dhash = "0";
        r.sharpness = 0.0;
        r.caption = fmt::format("{} (AI-generated illustration)", section.heading);
        r.frame_type = "ai_illustration";
        r.usefulness = 1.0;
        // Written before the figure and the record are added, so neither can name a picture that
        // was not saved.
        if (auto w = files::write_bytes(ctx.dir / r.path, picture.value()); !w.ok()) return err(StageError::fatal(w.error()));
        insert_figure(section, r.id, *r.caption);
        records.push_back(std::move(r));
        ++made;
    }

    // The old note goes in every case: it is wrong once there are pictures, and after another
    // failure it would stand there twice.
    const bool had_note = drop_no_pictures_note(article);
    if (made > 0) {
        std::stable_sort(records.begin(), records.end(), [](const writing::frames::FrameRecord& a, const writing::frames::FrameRecord& b) {
            return a.timestamp_ms < b.timestamp_ms;
        });
        // The records first: article.json is what tells a rerun the pictures
        // are done, so it must never point at records that are not there.
        if (auto w = frames::write_frames(ctx.dir, records); !w.ok()) return err(StageError::fatal(w.error()));
        // The rows also come before article.json: if this write fails, the article on disk still
        // shows no picture, and a rerun does the work again.
        if (auto s = ctx.db.replace_frames(job.id, records); !s.ok()) return err(StageError::transient(s.error().text()));
        if (auto w = files::write_bytes(ctx.dir / "article.json", article.write_pretty_json()); !w.ok()) {
            return err(StageError::fatal(w.error()));
        }
    } else if (last_failure || had_note) {
        // Every picture asked for failed: the article says so and what to do,
        // since the progress line is gone once the job ends.
        if (last_failure && !article.sections.empty()) {
            article.sections.front().warnings.push_back(no_pictures_note(last_kind, *last_failure));
        }
        if (auto w = files::write_bytes(ctx.dir / "article.json", article.write_pretty_json()); !w.ok()) {
            return err(StageError::fatal(w.error()));
        }
    }
    // One picture is enough for the stage to count as done; sections that failed beside it show up
    // only in the log and the progress line.
    failed = made == 0 && last_failure.has_value();
    if (made == 0) {
        ctx.report(1.0, fmt::format("no pictures could be made: {}", last_failure.value_or("")));
    } else if (last_failure) {
        ctx.report(1.0, fmt::format("{} of {} pictures made ({})", made, picked.size(), *last_failure));
    } else {
        ctx.report(1.0, fmt::format("{} pictures made", made));
    }
    return ok_v;
}

}  // namespace

}  // namespace clipwren::pipeline::frames::illustrate
