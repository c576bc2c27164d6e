// The commands that help the person find a video: the link check, search and
// own-video pages, the clipboard and the file picker.
#include <nlohmann/json.hpp>

#include <array>

#include "commands/dialogs.hpp"
#include "commands/mod.hpp"
#include "discover/desktop.hpp"
#include "discover/mod.hpp"
#include "jobs/model.hpp"
#include "lib.hpp"
#include "pipeline/ingest/probe.hpp"
#include "proc/mod.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "sidecar/mod.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/shown.hpp"
#include "util/unicode.hpp"

namespace clipwren::commands {

namespace {

constexpr int kProbeSeconds = 45;

// The UrlProbe of a readable, finished video link, or the message to show by the link field.
AppResult<nlohmann::ordered_json> probe_url(const std::filesystem::path& data_dir, std::string_view url) {
    // The trimmed copy is used for the check, the probe and the platform, so spaces pasted around
    // a link don't matter.
    std::string link(unicode::trim(url));
    // Refused before a process is started, so a half-typed link costs nothing.
    if (!pipeline::is_web_link(link)) return err(AppError::invalid_input("Enter a link that starts with http:// or https://."));
    auto program = sidecar::require(data_dir, sidecar::Sidecar::yt_dlp);
    // Trouble with the program itself is an internal error; the failures below are reported as
    // invalid input, because they concern the link.
    if (!program.ok()) return err(AppError::internal(program.error().message));
    auto run = proc::run_capture(program.value(), pipeline::ingest::probe::probe_args(link), kProbeSeconds);
    // Two different failures: here the run could not be carried through, while on the next line
    // the program ran but reported failure, and its stderr is turned into a message for the user.
    if (!run.ok()) return err(AppError::invalid_input("Couldn't check this link: " + run.error()));
    if (!run->success) return err(AppError::invalid_input(pipeline::classify_ytdlp_error(run->stderr).message));
    auto info = pipeline::ingest::probe::parse_ytdlp_json(run->stdout);
    if (!info.ok()) return err(AppError::invalid_input(info.error()));
    // Known only from the parsed answer, so a live stream is refused after the probe, not before
    // it.
    if (info->is_live) return err(AppError::invalid_input("This is a live stream. Try again once it has ended."));
    nlohmann::ordered_json j;
    // The title and uploader come from the video's site, so both pass through shown::title before
    // they reach the page.
    j["title"] = shown::title(info->title);
    j["duration_ms"] = info->duration_ms;
    // A missing uploader is sent as null, so the key is present in each successful reply.
    j["uploader"] = info->uploader ? nlohmann::ordered_json(shown::title(*info->uploader)) : nlohmann::ordered_json(nullptr);
    // Worked out from the link, not from the program's answer.
    j["platform"] = std::string(jobs::model::as_str(jobs::model::detect_url(link)));
    j["has_human_subtitles"] = !info->subtitle_langs.empty();
    return j;
}

// Turns a wire string into an enum value. A value that is not a string, such as 3, gives a type
// error, and a string that from_wire doesn't know gives an error listing the names. from_wire
// alone decides what is accepted; names is used only for that message.
template <class E>
Result<E, std::string> decode_wire(const nlohmann::json& v, std::span<const std::string_view> names,
                                   std::optional<E> (*from_wire)(std::string_view)) {
    if (!v.is_string()) return err(json::invalid_type(json::from_nlohmann(v), "a string"));
    auto text = v.get<std::string>();
    if (auto e = from_wire(text)) return *e;
    return err(json::unknown_variant(text, names));
}

// These lists have to stay in step with the from_wire functions they are paired with below, or the
// error text will offer the wrong names.
constexpr std::array<std::string_view, 7> kPlatforms = {"youtube", "vimeo",    "dailymotion", "x",
                                                        "tiktok",  "facebook", "google"};
constexpr std::array<std::string_view, 3> kSites = {"youtube", "vimeo", "loom"};

}  // namespace

// Handlers check their arguments before doing any work. Most failures the person can act on are
// sent as invalid input, and those of the system around the program as internal errors.
void register_ingest_commands(Registry& r) {
    r.add({"probe_url",
           [](const AppState& state, const nlohmann::json& args) {
               auto url = arg_string(args, "probe_url", "url");
               if (!url.ok()) return url.error();
               auto result = probe_url(state.data_dir, url.value());
               if (!result.ok()) return Reply::failure(result.error());
               return Reply::success(result.value());
           },
           true,
           "Validates a video URL while the user types: reachable, a real video, not a live stream. Nothing is "
           "downloaded."});

    r.add({"open_video_search",
           [](const AppState&, const nlohmann::json& args) {
               // The platform is decoded before the query, so when both are wrong the platform's
               // error is the one returned.
               auto platform = arg_with<discover::SearchPlatform>(
                   args, "open_video_search", "platform",
                   [](const nlohmann::json& v) { return decode_wire(v, kPlatforms, discover::search_platform_from_wire); });
               if (!platform.ok()) return platform.error();
               auto query = arg_string(args, "open_video_search", "query");
               if (!query.ok()) return query.error();
               // Building the address can fail too, and that is put down to the input; a browser
               // that won't open is an internal error.
               auto url = discover::search_url(platform.value(), query.value());
               if (!url.ok()) return Reply::failure(AppError::invalid_input(url.error()));
               auto opened = discover::open_in_browser(url.value());
               if (!opened.ok()) return Reply::failure(AppError::internal(opened.error()));
               return Reply::null();
           },
           true,
           "Opens a search for `query` on a video platform in the user's browser. The address is built here, never "
           "taken from the UI."});

    r.add({"open_own_video_page",
           [](const AppState&, const nlohmann::json& args) {
               auto site = arg_with<discover::OwnVideoSite>(args, "open_own_video_page", "site", [](const nlohmann::json& v) {
                   return decode_wire(v, kSites, discover::own_video_site_from_wire);
               });
               if (!site.ok()) return site.error();
               // The page sends only a site name, and the address is looked up from the decoded
               // value, so no text from the page ends up in it.
               auto opened = discover::open_in_browser(discover::own_video_page(site.value()));
               if (!opened.ok()) return Reply::failure(AppError::internal(opened.error()));
               return Reply::null();
           },
           true,
           "Opens the page where a person downloads their own video (YouTube Studio, Vimeo, Loom) in their browser."});

    r.add({"pick_video_file",
           [](const AppState&, const nlohmann::json&) {
               dialogs::OpenFile options;
               dialogs::Filter video{"Video", {}};
               // Each extension becomes a pattern, "mp4" giving "*.mp4", and all of them share one
               // filter, so the dialog offers a single "Video" choice.
               for (const char* ext : {"mp4", "mov", "m4v", "mkv", "webm", "avi", "mpg", "mpeg", "wmv", "flv"}) {
                   video.patterns.push_back(std::string("*.") + ext);
               }
               options.filters.push_back(std::move(video));
               auto chosen = dialogs::current()->open_file(options);
               // Closing the picker gives null, which the page can tell from a chosen file's
               // string.
               if (!chosen) return Reply::null();
               // Every byte of the name reaches the import, whatever its character set.
               return Reply::success(nlohmann::json(files::local_file_text(*chosen)));
           },
           true, "Lets the person pick the video file they downloaded from their own account."});

    r.add({"read_clipboard_video_link",
           [](const AppState&, const nlohmann::json&) {
               std::optional<std::string> link;
               // A clipboard that can't be read is treated like one without a link: the exception
               // is dropped and the reply is null, so the person sees no error.
               try {
                   link = discover::clipboard_video_link();
               } catch (const std::exception&) {
                   link.reset();
               }
               if (!link) return Reply::null();
               return Reply::success(nlohmann::json(*link));
           },
           true, "The video link on the clipboard, if there is one."});

    r.add({"copy_to_clipboard",
           [](const AppState&, const nlohmann::json& args) {
               auto text = arg_string(args, "copy_to_clipboard", "text");
               if (!text.ok()) return text.error();
               // Checked before the clipboard is touched, so a refused copy leaves its present
               // content in place.
               if (discover::copy_too_large(text.value())) {
                   return Reply::failure(AppError::invalid_input("That is too large to copy."));
               }
               auto copied = discover::set_clipboard_text(text.value());
               if (!copied.ok()) return Reply::failure(AppError::internal(copied.error()));
               return Reply::null();
           },
           true, "Copies text to the system clipboard."});
}

}  // namespace clipwren::commands
