/*
 * Brings a job's video and captions into its folder as video.mp4 and subs.vtt. run links or copies
 * a local file, or downloads a link with yt-dlp; run_subtitles fetches captions and passes jobs
 * with own_video set to run_own_subtitles. Both read what is known of the source from source.json
 * and may write a duration or language back to it. Tools write under other names first, and
 * leftovers are removed before they start, so that a file found afterwards comes from the current
 * run.
 */
#include "pipeline/ingest/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "jobs/runner.hpp"
#include "pipeline/mod.hpp"
#include "proc/mod.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "util/log.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"
#include "util/text.hpp"

namespace clipwren::pipeline::ingest::download {

namespace fs = std::filesystem;
namespace tx = pipeline::ingest::transcript;

// The output path and the link come last, the link after "--", so that a link beginning with a
// dash is not read as an option.
std::vector<std::string> download_args(std::string_view link, const fs::path& output, const fs::path& ffmpeg) {
    auto args = ytdlp_base_args();
    // "--newline" puts each progress report on a line of its own, and the template gives it the
    // "PROGRESS " prefix and field order that parse_progress expects. "--no-part" makes yt-dlp
    // write straight to its file names without a ".part" suffix.
    for (const char* a : {"--newline", "--no-part", "--progress-template",
                          "PROGRESS %(progress.downloaded_bytes)s %(progress.total_bytes)s "
                          "%(progress.total_bytes_estimate)s",
                          // "<=?" keeps formats whose height is unknown (a direct file link) eligible.
                          "-f", "bv*[height<=?720]+ba/b[height<=?720]", "-S", "vcodec:h264,res,acodec:m4a",
                          "--merge-output-format", "mp4", "--ffmpeg-location"}) {
        args.emplace_back(a);
    }
    args.push_back(ffmpeg.string());
    args.emplace_back("-o");
    args.push_back(output.string());
    args.emplace_back("--");
    args.emplace_back(link);
    return args;
}

namespace {

// Gives nothing for a missing piece, for text that is no number, such as the "NA" yt-dlp prints
// for an unknown value, and for NaN.
std::optional<double> field(const std::vector<std::string_view>& pieces, std::size_t i) {
    if (i >= pieces.size()) return std::nullopt;
    auto v = text::parse_decimal(pieces[i]);
    if (!v || std::isnan(*v)) return std::nullopt;
    return v;
}

}  // namespace

// Turns a progress line into a share from 0 to 1, taking the estimated total when the exact one is
// unknown. "PROGRESS 50 NA 200" gives 50 / 200 = 0.25; with both totals unknown there is no share.
std::optional<double> parse_progress(std::string_view line) {
    if (line.size() < 9 || !line.starts_with("PROGRESS ")) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view rest = line.substr(9);
    while (true) {
        std::string_view tok = unicode::first_token(rest);
        if (tok.empty()) break;
        pieces.push_back(tok);
        // The token is a view into rest, so the pointer difference also counts blanks skipped
        // before it. This relies on first_token returning a part of its argument and not a copy.
        rest = rest.substr(static_cast<std::size_t>(tok.data() + tok.size() - rest.data()));
    }
    auto done = field(pieces, 0);
    if (!done) return std::nullopt;
    auto total = field(pieces, 1);
    if (!total) total = field(pieces, 2);
    // Refuses zero and negative totals before the division.
    if (!total || !(*total > 0)) return std::nullopt;
    double f = *done / *total;
    if (std::isnan(f)) return std::nullopt;
    // An estimate can be lower than the bytes already loaded, so the share is held at 1.
    return std::clamp(f, 0.0, 1.0);
}

namespace {

// "en" matches "en" and "en-GB" but not "eng": a longer code must go on with a dash.
bool lang_matches(std::string_view code, std::string_view lang) {
    return code == lang || (code.size() > lang.size() && code.starts_with(lang) && code[lang.size()] == '-');
}

// The list's order decides: "en-GB" listed before "en" wins, unlike in auto_match, which looks for
// the exact code before other variants.
std::optional<std::string> first_match(const std::vector<std::string>& codes, std::string_view lang) {
    for (const auto& c : codes) {
        if (lang_matches(c, lang)) return c;
    }
    return std::nullopt;
}

// "{lang}-orig", then the language itself, then any "{lang}-" variant.
std::optional<std::string> auto_match(const std::vector<std::string>& codes, std::string_view lang) {
    std::string orig = std::string(lang) + "-orig";
    for (const auto& c : codes) {
        if (c == orig) return c;
    }
    for (const auto& c : codes) {
        if (c == lang) return c;
    }
    std::string prefix = std::string(lang) + "-";
    for (const auto& c : codes) {
        if (c.starts_with(prefix)) return c;
    }
    return std::nullopt;
}

// Gives the language the user set, or nothing when none is set or it is "auto". The choosers below
// take nothing as leave to fall back on other languages.
std::optional<std::string> asked(const std::optional<std::string>& language) {
    if (language && *language != "auto") return language;
    return std::nullopt;
}

// A language code as the site writes one: two or three letters, and a
// region or variant after "-" ("de", "pt-BR", "zh-Hans"), not a label such
// as "live_chat" or "english".
bool language_code(std::string_view code) {
    // Without a dash, find returns npos and substr takes the whole code. The part after a dash is
    // not checked.
    const std::string_view lang = code.substr(0, code.find('-'));
    if (lang.size() < 2 || lang.size() > 3) return false;
    return std::all_of(lang.begin(), lang.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The one track of a video that has a single one, whatever its language:
// those are the video's captions.
std::optional<std::string> only_track(const std::vector<std::string>& codes) {
    std::optional<std::string> only;
    for (const auto& c : codes) {
        if (!language_code(c)) continue;
        // A second track with a language code ends the search with nothing. Labels such as
        // "live_chat" were skipped before this and do not count.
        if (only) return std::nullopt;
        only = c;
    }
    return only;
}

// Cuts the region off, so "pt-BR" becomes "pt" and can match every "pt-" track.
std::optional<std::string> base_language(const ingest::probe::SourceInfo& info) {
    if (!info.language) return std::nullopt;
    return info.language->substr(0, info.language->find('-'));
}

}  // namespace

// Picks among the tracks in subtitle_langs, which choose_captions counts as written by people.
// Without an asked language the order is the video's own language, then English, then a single
// track if the video's language is unknown.
std::optional<std::string> choose_subtitle_lang(const ingest::probe::SourceInfo& info,
                                                const std::optional<std::string>& language) {
    // An asked language is final: if no track has it, the answer is nothing and no other language
    // is tried.
    if (auto a = asked(language)) return first_match(info.subtitle_langs, *a);
    if (auto b = base_language(info)) {
        if (auto hit = first_match(info.subtitle_langs, *b)) return hit;
    }
    if (auto en = first_match(info.subtitle_langs, "en")) return en;
    // A video of no known language: its one track is its captions. Of a
    // known one, its automatic captions in that language come first.
    if (!base_language(info)) return only_track(info.subtitle_langs);
    return std::nullopt;
}

// Chooses one track and notes whether it is automatic. A human track found by choose_subtitle_lang
// wins over every automatic one; the rest of the function looks through the automatic list and
// only at its end comes back to a lone human track.
std::optional<CaptionChoice> choose_captions(const ingest::probe::SourceInfo& info,
                                             const std::optional<std::string>& language) {
    if (auto human = choose_subtitle_lang(info, language)) return CaptionChoice{*human, false};
    const auto& autos = info.auto_caption_langs;
    std::optional<std::string> hit;
    if (auto a = asked(language)) {
        // As with human tracks, an asked language that has no match is not replaced by another.
        hit = auto_match(autos, *a);
    } else {
        // Each step below runs only while hit is empty: the video's language, the first "-orig"
        // track of any language, English, then a lone automatic track.
        if (auto b = base_language(info)) hit = auto_match(autos, *b);
        if (!hit) {
            for (const auto& c : autos) {
                if (c.ends_with("-orig")) {
                    hit = c;
                    break;
                }
            }
        }
        if (!hit) hit = auto_match(autos, "en");
        if (!hit) hit = only_track(autos);
        if (!hit) {
            // Reached when the video's language is known but neither it nor English has a track. A
            // video known as "fr" with one human track "de" and no automatic ones gets "de" here,
            // marked as not automatic.
            if (auto human = only_track(info.subtitle_langs)) return CaptionChoice{*human, false};
        }
    }
    if (!hit) return std::nullopt;
    return CaptionChoice{*hit, true};
}

// Derives the video's language from the chosen track, for a source that names none. It trusts two
// cases: an "-orig" track, and a track that is the only one of its list. A track picked from
// several, such as English as a fallback, says nothing about the language spoken.
std::optional<std::string> language_of_captions(const ingest::probe::SourceInfo& info, const CaptionChoice& choice) {
    if (info.language) return std::nullopt;
    std::string code = choice.lang;
    // "-orig" has 5 characters, so "de-orig" becomes "de".
    if (code.ends_with("-orig")) code.resize(code.size() - 5);
    else if (only_track(choice.automatic ? info.auto_caption_langs : info.subtitle_langs) != choice.lang)
        return std::nullopt;
    // Needed for the "-orig" case, where what is left after the cut has not been checked yet.
    if (!language_code(code)) return std::nullopt;
    return code;
}

// Asks yt-dlp for one caption track as WebVTT and skips the video. tmpl is the name without
// language and extension, which yt-dlp adds: "subs" becomes "subs.en.vtt" for "en".
std::vector<std::string> subtitle_args(std::string_view link, std::string_view lang, bool automatic,
                                       const fs::path& tmpl) {
    auto args = ytdlp_base_args();
    for (const char* a : {"--skip-download", "--write-subs", "--sub-langs"}) args.emplace_back(a);
    args.emplace_back(lang);
    for (const char* a : {"--sub-format", "vtt", "--convert-subs", "vtt"}) args.emplace_back(a);
    // Without this option yt-dlp looks only at the uploaded subtitles and would not find an
    // automatic track.
    if (automatic) args.emplace_back("--write-auto-subs");
    args.emplace_back("-o");
    args.push_back(tmpl.string());
    args.emplace_back("--");
    args.emplace_back(link);
    return args;
}

// Returns the first ".vtt" file other than subs.vtt, in directory order, which is unspecified.
// Callers therefore run remove_stray_vtt before the download, or an older file could be taken. A
// folder that can't be read counts as having none.
std::optional<fs::path> find_vtt(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || name.substr(dot + 1) != "vtt" || name == "subs.vtt") continue;
        return p;
    }
    return std::nullopt;
}

StageError no_captions_error() { return StageError::fatal(std::string(kNoCaptions)); }

// --- the download stage ------------------------------------------------------------

namespace {

using jobs::model::SourceKind;

// yt-dlp writes here (and its stream files beside it); only a finished download becomes video.mp4.
constexpr std::string_view kDownloadName = "video.download.mp4";

// Tells whether the job works with the picture at all: local files do, links only when own_video
// is set. An unset option counts as false.
bool has_video(const jobs::model::Job& job) {
    return job.source_kind == SourceKind::file || job.options.own_video.value_or(false);
}

// A missing or unreadable file counts as empty, so callers need no separate check for existence.
bool non_empty_file(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);  // follows links
    return !ec && size > 0;
}

// The piece a copy reads and writes between two looks at the job's stop.
constexpr std::size_t kCopyPiece = 1 << 20;

// A fresh copy of another drive's file, written piece by piece into a file
// that has no name until it is whole, so that nothing ever writes through a
// link to the person's own file and a stopped or killed copy leaves nothing
// that could be taken for the video. Hears a pause or cancel between pieces.
StageResult copy_into(StageCtx& ctx, const fs::path& from, const fs::path& to) {
    auto fail = [](std::string why) { return err(StageError::fatal("could not copy the video file: " + why)); };
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(std::error_code(errno, std::generic_category()).message() + ": " + from.string());
    // Closes the input on every way out of the function, including the early returns for errors
    // and interruption.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    struct stat st {};
    // 0 stands for an unknown or empty size and turns the progress reports off; the copy itself
    // runs until read gives 0 bytes.
    const std::uint64_t total = ::fstat(in, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    auto out = files::ReplacingFile::open(to);
    if (!out.ok()) return fail(out.error());
    std::string piece(kCopyPiece, '\0');
    std::uint64_t copied = 0;
    auto last_report = std::chrono::steady_clock::now();
    for (;;) {
        if (ctx.stop_requested()) return err(StageError::interrupted());
        const ssize_t n = ::read(in, piece.data(), piece.size());
        // A signal can break off a read before any data came; this is no error, and the read is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::error_code(errno, std::generic_category()).message() + ": " + from.string());
        if (n == 0) break;
        if (auto w = out.value().write(std::string_view(piece.data(), static_cast<std::size_t>(n))); !w.ok()) {
            return fail(w.error());
        }
        copied += static_cast<std::uint64_t>(n);
        const auto now = std::chrono::steady_clock::now();
        if (total > 0 && now - last_report >= std::chrono::milliseconds(250)) {
            // The source may grow while it is copied, which would push the share above 1.
            ctx.report(std::min(1.0, double(copied) / double(total)));
            last_report = now;
        }
    }
    // Catches a stop that came during the last read. Returning before commit leaves no file under
    // the final name.
    if (ctx.stop_requested()) return err(StageError::interrupted());
    if (auto c = out.value().commit(); !c.ok()) return fail(c.error());
    return ok_v;
}

// Leftovers of an interrupted download: the merge target and yt-dlp's stream files.
void remove_download_leftovers(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Matches the merge target "video.download.mp4" and the stream files beside it, but not
        // "video.mp4".
        if (it->path().filename().string().starts_with("video.download.")) {
            // A code of its own keeps a failed removal from ending the loop, whose condition tests
            // ec.
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// Puts a local file into the job's folder as a hard link, which takes no time or extra space, and
// copies it only when linking fails, as it does across drives. The link shares its data with the
// person's file, so later code must not write into video.mp4 in place.
StageResult import_file(StageCtx& ctx, const fs::path& source, const fs::path& out) {
    std::error_code ec;
    // Removing first means a rerun replaces the link instead of writing through it.
    fs::remove(out, ec);
    // A hard link to a symbolic link would be that link itself (relative ones
    // then point nowhere): link the file it leads to.
    fs::path target = fs::canonical(source, ec);
    // If the path can't be resolved, the source is tried as given; a missing file then fails in
    // the copy, which reports the reason.
    if (ec) target = source;
    ec.clear();
    fs::create_hard_link(target, out, ec);
    if (ec) {
        // An older run's copy under the name it used before it was whole.
        fs::path old_tmp = out;
        old_tmp += ".copy";
        fs::remove(old_tmp, ec);
        // Takes source and not target: open follows symbolic links itself.
        CW_TRY(copy_into(ctx, source, out));
    }
    ctx.report(1.0);
    return ok_v;
}

// Reports download progress as it comes, at most every 250 ms and only when it grew.
class ProgressReporter {
public:
    explicit ProgressReporter(StageCtx& ctx) : ctx_(ctx) {}
    void line(std::string_view l) {
        auto f = parse_progress(l);
        if (!f) return;
        seen_ = true;
        // yt-dlp may load picture and sound one after the other, each counted from zero. Keeping
        // the highest share stops the bar from jumping back when the second starts.
        highest_ = std::max(highest_, *f);
        auto now = std::chrono::steady_clock::now();
        // reported_ starts at -1, so a first share of 0 is still reported. A growth that comes
        // within 250 ms stays in highest_ until a later line or the caller's final report.
        if (highest_ > reported_ && (!last_ || now - *last_ >= std::chrono::milliseconds(250))) {
            ctx_.report(highest_);
            reported_ = highest_;
            last_ = now;
        }
    }
    bool seen() const { return seen_; }
    double highest() const { return highest_; }

private:
    StageCtx& ctx_;
    double highest_ = 0.0;
    double reported_ = -1.0;
    bool seen_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// A direct file link has no duration before it is downloaded; the later
// stages need one, so it is read from the file and stored (best effort; only
// a pause or cancel during ffprobe is passed on).
StageResult fill_unknown_duration(PipelineRunner& runner, StageCtx& ctx, const fs::path& video) {
    auto info = ingest::probe::read_source(ctx.dir);
    // Needs the source.json of an earlier step, and leaves a duration that is already known as it
    // is.
    if (!info || info->duration_ms > 0) return ok_v;
    auto ffprobe = runner.require(sidecar::Sidecar::ffprobe);
    if (!ffprobe.ok()) return ok_v;
    proc::RunOpts opts{ffprobe.value(), ingest::probe::ffprobe_args(video), true};
    auto out = proc::run(ctx, opts, [](std::string_view) {});
    // Only the interruption goes up. The video is already in place, so other ffprobe failures
    // leave the duration unknown and the stage goes on.
    if (!out.ok() && out.error().kind == StageError::Kind::interrupted) return err(std::move(out).error());
    if (!out.ok() || !out->success) return ok_v;
    auto probed = ingest::probe::parse_ffprobe_json(out->stdout, info->title);
    if (!probed.ok() || probed->duration_ms <= 0) return ok_v;
    info->duration_ms = probed->duration_ms;
    // The file is written first, and if that fails the database is not touched, so it never gets a
    // duration that source.json lacks.
    if (!files::write_bytes(ctx.dir / "source.json", info->write_json()).ok()) return ok_v;
    auto stored = ctx.db.set_job_metadata(ctx.job.id, std::nullopt, info->duration_ms);
    if (!stored.ok()) log::warn("pipeline::ingest::download", "could not store the video's duration: {}", stored.error().text());
    return ok_v;
}

// Downloads into the partial name and renames the result once yt-dlp has finished. The link and
// both tools are checked before anything is removed, so a failure there leaves the files of an
// earlier run as they were.
StageResult download_link(PipelineRunner& runner, StageCtx& ctx, const std::string& link, const fs::path& out) {
    if (!is_web_link(link)) return err(StageError::fatal(std::string(kNotAWebLink)));
    CW_TRY_ASSIGN(auto ytdlp, runner.require(sidecar::Sidecar::yt_dlp));
    CW_TRY_ASSIGN(auto ffmpeg, runner.require(sidecar::Sidecar::ffmpeg));
    remove_download_leftovers(ctx.dir);
    std::error_code gone;
    fs::remove(out, gone);  // only this run's download may become video.mp4
    const fs::path partial = ctx.dir / kDownloadName;
    ProgressReporter progress(ctx);
    proc::RunOpts opts{ytdlp, download_args(link, partial, ffmpeg), false};
    auto run = proc::run(ctx, opts, [&](std::string_view l) { progress.line(l); });
    // This is the case where the run gave no outcome, for example because the job was stopped, and
    // its error is passed on unchanged. A tool that ran but failed is handled next, where its
    // error output is turned into a StageError.
    if (!run.ok()) {
        remove_download_leftovers(ctx.dir);
        return err(std::move(run).error());
    }
    if (!run->success) {
        remove_download_leftovers(ctx.dir);
        return err(friendly_ytdlp_error(run->stderr));
    }
    // Sends the last share, which the reporter may have held back by its 250 ms limit.
    if (progress.seen()) ctx.report(progress.highest());
    if (non_empty_file(partial)) {
        std::error_code ec;
        // The rename's error is not read here, because the check of out below covers it: out was
        // removed before the download, so it exists only if this rename worked.
        fs::rename(partial, out, ec);
    }
    remove_download_leftovers(ctx.dir);
    if (!non_empty_file(out)) {
        // A transient error, unlike the fatal one for a link that is no web link.
        return err(StageError::transient("the download finished but no video file was produced"));
    }
    // Runs after the rename, as ffprobe reads the finished video.mp4.
    CW_TRY(fill_unknown_duration(runner, ctx, out));
    ctx.report(1.0);
    return ok_v;
}

}  // namespace

// Prepares the job's folder and then brings in the video, if the job needs one. Jobs without a
// video stop early and succeed, since their text comes from captions alone.
StageResult run(PipelineRunner& runner, StageCtx& ctx) {
    const auto& job = ctx.job;
    if (!job.source_url) return err(StageError::fatal("job has no source"));
    const fs::path out = ctx.dir / "video.mp4";
    const bool video = has_video(job);
    // Such jobs get empty scene and frame lists, in the files and in the database, so that nothing
    // from an earlier run is left to be used.
    if (!video || job.options.ai_images) {
        for (const char* name : {"scenes.json", "frames.json"}) {
            auto w = files::write_bytes(ctx.dir / name, "[]");
            if (!w.ok()) return err(StageError::fatal(w.error()));
        }
        auto cleared = ctx.db.replace_frames(job.id, {});
        // A database failure here is transient, while a failed file write above is fatal.
        if (!cleared.ok()) return err(StageError::transient(cleared.error().text()));
    }
    if (!video) {
        ctx.report(1.0, "nothing is downloaded: the text comes from the captions");
        return ok_v;
    }
    const int64_t duration = ingest::probe::stored_duration_ms(ctx.dir).value_or(0);
    // Checked before any bytes are written, for imports and downloads alike. A duration that is
    // not known is passed as 0.
    if (auto refusal = sidecar::ensure_free_space(ctx.dir, duration)) return err(StageError::fatal(*refusal));
    if (job.source_kind == SourceKind::file) return import_file(ctx, *job.source_url, out);
    return download_link(runner, ctx, *job.source_url, out);
}

// --- the subtitles stage -------------------------------------------------------------

namespace {

// Caption files of an earlier run, so that the search finds only this run's file.
void remove_stray_vtt(const fs::path& dir) {
    std::error_code ec;
    // The names are collected first and removed afterwards, because changing a folder while
    // iterating over it may skip or repeat entries.
    std::vector<fs::path> stray;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // subs.vtt stays: it is the stored result, and find_vtt passes over it anyway.
        if (name != "subs.vtt" && name.size() > 4 && name.ends_with(".vtt")) stray.push_back(it->path());
    }
    for (const auto& p : stray) {
        std::error_code ignored;
        fs::remove(p, ignored);
    }
}

// Runs yt-dlp for one track and returns its output even if the tool failed. The two callers judge
// success differently: run_subtitles makes it an error, run_own_subtitles logs it and goes on.
Result<proc::ProcOutput, StageError> fetch_captions(PipelineRunner& runner, StageCtx& ctx, const std::string& link,
                                                    const CaptionChoice& choice) {
    CW_TRY_ASSIGN(auto ytdlp, runner.require(sidecar::Sidecar::yt_dlp));
    proc::RunOpts opts{ytdlp, subtitle_args(link, choice.lang, choice.automatic, ctx.dir / "subs"), false};
    return proc::run(ctx, opts, [](std::string_view) {});
}

}  // namespace

// Fetches the captions a link job's text is made from, so here a missing track or a failed
// download ends the stage with an error. Local files skip the stage. The order matters: old marker
// and stray files go first, then the download, the rename to subs.vtt and the new marker.
StageResult run_subtitles(PipelineRunner& runner, StageCtx& ctx) {
    const auto& job = ctx.job;
    if (job.source_kind == SourceKind::file) {
        ctx.skip();
        return ok_v;
    }
    if (job.options.own_video.value_or(false)) return run_own_subtitles(runner, ctx);

    const fs::path marker = ctx.dir / "subs.auto";
    std::error_code removed;
    fs::remove(marker, removed);
    // A marker that survives would make human captions read as rolling ones.
    std::error_code ec;
    // symlink_status looks at the name itself, so even a link that points nowhere counts as a
    // marker still in place.
    if (fs::exists(fs::symlink_status(marker, ec))) {
        return err(StageError::fatal("could not remove subs.auto: " + removed.message()));
    }
    remove_stray_vtt(ctx.dir);

    auto info = ingest::probe::read_source(ctx.dir);
    if (!info) return err(no_captions_error());
    auto choice = choose_captions(*info, job.options.language);
    if (!choice) return err(no_captions_error());
    const std::string link = job.source_url.value_or("");
    if (!is_web_link(link)) return err(StageError::fatal(std::string(kNotAWebLink)));
    CW_TRY_ASSIGN(auto out, fetch_captions(runner, ctx, link, *choice));
    if (!out.success) return err(friendly_ytdlp_error(out.stderr));
    auto found = find_vtt(ctx.dir);
    if (!found) return err(no_captions_error());
    // On POSIX systems the rename replaces an older subs.vtt in one step.
    fs::rename(*found, ctx.dir / "subs.vtt", ec);
    if (ec) return err(StageError::fatal("could not store the captions: " + ec.message()));
    if (choice->automatic) {
        // The file is empty: that it exists is the whole message, and human captions leave none.
        auto w = files::write_bytes(marker, "");
        if (!w.ok()) return err(StageError::fatal("could not mark the captions as automatic: " + w.error()));
    }
    // A page that names no language has it in its own captions: the article is written in it.
    if (!asked(job.options.language)) {
        // Skipped when the user asked for a language, since the track then shows their choice and
        // not what the video is in. A lone "de" track of a page with no language stores "de" in
        // source.json.
        if (auto spoken = language_of_captions(*info, *choice)) {
            info->language = *spoken;
            auto w = files::write_bytes(ctx.dir / "source.json", info->write_json());
            if (!w.ok()) return err(StageError::fatal("could not store the video's language: " + w.error()));
        }
    }
    return ok_v;
}

// Tries for captions of a job that also has the video. Only human tracks are considered, and a
// missing track or a failed download still returns success, as transcription can supply the text.
// Errors from fetch_captions itself, such as an interruption or no yt-dlp, do go up.
StageResult run_own_subtitles(PipelineRunner& runner, StageCtx& ctx) {
    const auto& job = ctx.job;
    auto info = ingest::probe::read_source(ctx.dir);
    if (!info) return ok_v;
    auto lang = choose_subtitle_lang(*info, job.options.language);
    if (!lang) return ok_v;
    const std::string link = job.source_url.value_or("");
    if (!is_web_link(link)) return ok_v;
    remove_stray_vtt(ctx.dir);
    CW_TRY_ASSIGN(auto out, fetch_captions(runner, ctx, link, CaptionChoice{*lang, false}));
    if (!out.success) {
        log::warn("pipeline::ingest::download", "subtitle download failed, falling back to transcription: {}", out.stderr);
        return ok_v;
    }
    auto found = find_vtt(ctx.dir);
    if (!found) return ok_v;
    std::error_code ec;
    fs::rename(*found, ctx.dir / "subs.vtt", ec);
    // Also only a warning, in contrast to run_subtitles, where the same failure is fatal.
    if (ec) log::warn("pipeline::ingest::download", "could not store the captions, falling back to transcription: {}", ec.message());
    return ok_v;
}

}  // namespace clipwren::pipeline::ingest::download
