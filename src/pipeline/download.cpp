/*
 * Builds yt-dlp argument lists for a video and its captions, and makes sense of what comes back;
 * it starts no process itself. The video arguments make yt-dlp print progress in the very format
 * that the progress parser reads, so the two must change together. For captions, a track is picked
 * from the languages the probe listed, its code and automatic flag fit the subtitle arguments, and
 * the folder search then finds the resulting file. A missing value is returned as nullopt, not
 * thrown.
 */
#include "pipeline/download.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/transcript.hpp"

namespace clipwren::pipeline::download {

namespace fs = std::filesystem;
namespace tx = pipeline::transcript;

std::vector<std::string> download_args(std::string_view link, const fs::path& output, const fs::path& ffmpeg) {
    auto args = ytdlp_base_args();
    // --newline puts every progress update on its own line, which parse_progress needs. The order
    // of the three numbers after PROGRESS matters too, as they are read back by position.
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
    // Ends the options, so a link that starts with a dash is still read as a link.
    args.emplace_back("--");
    args.emplace_back(link);
    return args;
}

namespace {

// A piece that is absent, does not parse or is NaN counts as unknown, which lets the caller try
// another one.
std::optional<double> field(const std::vector<std::string_view>& pieces, std::size_t i) {
    if (i >= pieces.size()) return std::nullopt;
    auto v = tx::parse_decimal(pieces[i]);
    if (!v || std::isnan(*v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<double> parse_progress(std::string_view line) {
    if (line.size() < 9 || !line.starts_with("PROGRESS ")) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view rest = line.substr(9);
    while (true) {
        std::string_view tok = tx::first_token(rest);
        if (tok.empty()) break;
        pieces.push_back(tok);
        // The cut is worked out from pointers, so `tok` must be a view into `rest`, not a copy.
        rest = rest.substr(static_cast<std::size_t>(tok.data() + tok.size() - rest.data()));
    }
    auto done = field(pieces, 0);
    if (!done) return std::nullopt;
    auto total = field(pieces, 1);
    // The estimate stands in when the exact total is unknown.
    if (!total) total = field(pieces, 2);
    if (!total || !(*total > 0)) return std::nullopt;
    double f = *done / *total;
    if (std::isnan(f)) return std::nullopt;
    // An estimate can fall short of what has arrived: 120 bytes of an estimated 100 gives 1.0, not
    // 1.2.
    return std::clamp(f, 0.0, 1.0);
}

namespace {

// The dash check keeps "en" matching "en-US" but not "eng".
bool lang_matches(std::string_view code, std::string_view lang) {
    return code == lang || (code.size() > lang.size() && code.starts_with(lang) && code[lang.size()] == '-');
}

// List order decides, not exactness: for "en", a list of "en-GB", "en" gives "en-GB".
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

std::optional<std::string> asked(const std::optional<std::string>& language) {
    if (language && *language != "auto") return language;
    return std::nullopt;
}

// Cuts the region off, "pt-BR" to "pt"; a code without a dash is kept whole.
std::optional<std::string> base_language(const probe::SourceInfo& info) {
    if (!info.language) return std::nullopt;
    return info.language->substr(0, info.language->find('-'));
}

}  // namespace

std::optional<std::string> choose_subtitle_lang(const probe::SourceInfo& info,
                                                const std::optional<std::string>& language) {
    // A language asked for by name is final: without a match there is no fallback to the source
    // language or English.
    if (auto a = asked(language)) return first_match(info.subtitle_langs, *a);
    if (auto b = base_language(info)) {
        if (auto hit = first_match(info.subtitle_langs, *b)) return hit;
    }
    return first_match(info.subtitle_langs, "en");
}

std::optional<CaptionChoice> choose_captions(const probe::SourceInfo& info,
                                             const std::optional<std::string>& language) {
    // Human subtitles win even in another language: with no language asked for, a German source
    // with human "en" and automatic "de-orig" gets "en".
    if (auto human = choose_subtitle_lang(info, language)) return CaptionChoice{*human, false};
    const auto& autos = info.auto_caption_langs;
    std::optional<std::string> hit;
    if (auto a = asked(language)) {
        hit = auto_match(autos, *a);
    } else {
        if (auto b = base_language(info)) hit = auto_match(autos, *b);
        if (!hit) {
            // With the source language unknown or unmatched, any original-language track is
            // preferred to English.
            for (const auto& c : autos) {
                if (c.ends_with("-orig")) {
                    hit = c;
                    break;
                }
            }
        }
        if (!hit) hit = auto_match(autos, "en");
    }
    if (!hit) return std::nullopt;
    return CaptionChoice{*hit, true};
}

std::vector<std::string> subtitle_args(std::string_view link, std::string_view lang, bool automatic,
                                       const fs::path& tmpl) {
    auto args = ytdlp_base_args();
    for (const char* a : {"--skip-download", "--write-subs", "--sub-langs"}) args.emplace_back(a);
    args.emplace_back(lang);
    for (const char* a : {"--sub-format", "vtt", "--convert-subs", "vtt"}) args.emplace_back(a);
    if (automatic) args.emplace_back("--write-auto-subs");
    args.emplace_back("-o");
    args.push_back(tmpl.string());
    args.emplace_back("--");
    args.emplace_back(link);
    return args;
}

// Takes the first match in directory order, which is unspecified, so the folder should hold one
// candidate. "subs.vtt" is passed over, and a folder that cannot be read gives nullopt.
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

}  // namespace clipwren::pipeline::download
