/*
 * Builds search and own-video page addresses for known sites, and decides whether a piece of text
 * is a link to a video. For a search, the query is tidied, measured, encoded and placed where the
 * platform's entry in search_page says. For a link, video_link trims the text, has libcurl split
 * it, normalises the host and lets is_video apply rules for that host. The decision rests on the
 * address alone; nothing is fetched.
 */
#include "discover/mod.hpp"

#include <curl/curl.h>

#include <array>
#include <vector>

#include "util/browser.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace clipwren::discover {

// The match is exact and case-sensitive, so "YouTube" gives none.
std::optional<SearchPlatform> search_platform_from_wire(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, SearchPlatform>, 7> kNames{{
        {"youtube", SearchPlatform::youtube},
        {"vimeo", SearchPlatform::vimeo},
        {"dailymotion", SearchPlatform::dailymotion},
        {"x", SearchPlatform::x},
        {"tiktok", SearchPlatform::tiktok},
        {"facebook", SearchPlatform::facebook},
        {"google", SearchPlatform::google},
    }};
    for (const auto& [n, p] : kNames) {
        if (n == name) return p;
    }
    return std::nullopt;
}

std::optional<OwnVideoSite> own_video_site_from_wire(std::string_view name) {
    if (name == "youtube") return OwnVideoSite::youtube;
    if (name == "vimeo") return OwnVideoSite::vimeo;
    if (name == "loom") return OwnVideoSite::loom;
    return std::nullopt;
}

// --- search and own-video pages --------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Plain ASCII ranges keep the result independent of the locale. "~" is left out because only
// segment_encode keeps it, through `also`.
bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Letters, digits, "-", "." and "_" stay; `also` names one more byte kept as
// it is; in form encoding a space becomes "+"; every other byte is escaped.
std::string percent_encode(std::string_view s, char also, bool form) {
    std::string out;
    // The byte must be unsigned: a negative char would shift to a negative index into kHex. For
    // example, the UTF-8 bytes C3 A9 come out as "%C3%A9".
    for (unsigned char c : s) {
        if (unreserved(c) || c == static_cast<unsigned char>(also)) {
            out.push_back(static_cast<char>(c));
        } else if (form && c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// application/x-www-form-urlencoded.
std::string form_encode(std::string_view s) { return percent_encode(s, '*', true); }

// Everything but the unreserved bytes escaped, so the text stays one path segment.
std::string segment_encode(std::string_view s) { return percent_encode(s, '~', false); }

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx), so the two bytes C3 A9
// count as one.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

struct SearchPage {
    std::string_view page;
    std::string_view key;  // empty: the query goes into the path
    std::string_view extra;
};

SearchPage search_page(SearchPlatform p) {
    switch (p) {
        case SearchPlatform::youtube: return {"https://www.youtube.com/results", "search_query", ""};
        case SearchPlatform::vimeo: return {"https://vimeo.com/search", "q", ""};
        case SearchPlatform::dailymotion: return {"https://www.dailymotion.com/search", "", ""};
        case SearchPlatform::x: return {"https://x.com/search", "q", "&f=video"};
        case SearchPlatform::tiktok: return {"https://www.tiktok.com/search/video", "q", ""};
        case SearchPlatform::facebook: return {"https://www.facebook.com/watch/search/", "q", ""};
        case SearchPlatform::google: return {"https://www.google.com/search", "q", "&tbm=vid"};
    }
    // Reached only when the value is none of the listed platforms.
    return {"https://www.google.com/search", "q", "&tbm=vid"};
}

}  // namespace

Result<std::string, std::string> search_url(SearchPlatform platform, std::string_view query) {
    std::string q = unicode::collapse_white_space(query);
    if (q.empty()) return err(std::string("Type what you want to find a video about."));
    if (scalar_count(q) > 200) return err(std::string("That search is too long."));
    SearchPage page = search_page(platform);
    std::string url(page.page);
    if (page.key.empty()) {
        url += "/" + segment_encode(q) + "/videos";
    } else {
        url += "?";
        url += page.key;
        url += "=" + form_encode(q);
        url += page.extra;
    }
    return url;
}

std::string own_video_page(OwnVideoSite site) {
    switch (site) {
        case OwnVideoSite::youtube: return "https://studio.youtube.com/";
        case OwnVideoSite::vimeo: return "https://vimeo.com/manage/videos";
        case OwnVideoSite::loom: return "https://www.loom.com/looms/videos";
    }
    return "https://studio.youtube.com/";
}

Result<void, std::string> open_in_browser(std::string_view url) {
    if (url.size() < 8 || url.substr(0, 8) != "https://") return err(std::string("Only https addresses are opened."));
    return browser::open(url);
}

// --- the link classifier ------------------------------------------------------------

namespace {

struct Url {
    std::string host;
    std::vector<std::string> segments;
    std::string query;
};

// Gives none when libcurl rejects the text or finds no host. A missing path or query just leaves
// that field empty. The handle and the strings libcurl returns belong to this function, so they
// are copied into Url and then released.
std::optional<Url> parse_url(const std::string& text) {
    CURLU* h = curl_url();
    if (h == nullptr) return std::nullopt;
    std::optional<Url> out;
    if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
        char* host = nullptr;
        char* path = nullptr;
        char* query = nullptr;
        if (curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0') {
            Url u;
            u.host = host;
            if (curl_url_get(h, CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr) {
                std::string_view p(path);
                std::size_t start = 0;
                // Empty pieces are dropped, so "/a//b/" gives "a" and "b". A last piece without a
                // slash ends at p.size(), and start then moves one past the size, which ends the
                // loop.
                while (start <= p.size()) {
                    std::size_t slash = p.find('/', start);
                    if (slash == std::string_view::npos) slash = p.size();
                    if (slash > start) u.segments.emplace_back(p.substr(start, slash - start));
                    start = slash + 1;
                }
            }
            if (curl_url_get(h, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) u.query = query;
            out = std::move(u);
        }
        curl_free(host);
        curl_free(path);
        curl_free(query);
    }
    curl_url_cleanup(h);
    return out;
}

std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && text::hex_value(s[i + 1]) >= 0 && text::hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(text::hex_value(s[i + 1]) * 16 + text::hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// True when the query has a parameter named "v" with a non-empty value: "list=a&v=b" passes, "v="
// and a bare "v" do not. Names are decoded before the comparison, so "%76=b" passes too.
bool has_v(std::string_view query) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view pair = query.substr(start, amp - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            // Without "=", eq is npos and substr takes the whole pair as the name.
            std::string name = form_decode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            if (name == "v" && !value.empty()) return true;
        }
        start = amp + 1;
    }
    return false;
}

std::string normalise_host(const std::string& raw) {
    const std::string host = text::lower_ascii(raw);
    std::string_view h(host);
    while (h.substr(0, 4) == "www.") h.remove_prefix(4);
    while (h.substr(0, 2) == "m.") h.remove_prefix(2);
    return std::string(h);
}

// Also true for an empty string; the caller adds its own length check.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool ends_with_video_extension(const std::string& segment) {
    const std::string lower = unicode::to_lower(segment);
    for (std::string_view ext : {".mp4", ".mov", ".webm", ".mkv", ".m4v"}) {
        if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
    }
    return false;
}

// Expects a host already passed through normalise_host. Each rule tests n before indexing, as a
// bare host has no segments. A listed host is settled by its own rule; only other hosts reach the
// file extension test at the end.
bool is_video(const Url& u) {
    const auto& s = u.segments;
    std::size_t n = s.size();
    const std::string& host = u.host;
    if (host == "x.com" || host == "twitter.com") return n >= 3 && s[1] == "status";
    if (host == "dai.ly" || host == "youtu.be" || host == "fb.watch") return n == 1;
    if (host == "loom.com") return n >= 2 && (s[0] == "share" || s[0] == "embed");
    if (host == "vimeo.com") {
        // The last segment must be a number of five or more digits, or follow "video": "/12345"
        // passes, "/1234" does not, and "/video/1234" does. Testing n first keeps n - 1 and n - 2
        // from wrapping around.
        return n >= 1 && ((all_digits(s[n - 1]) && s[n - 1].size() >= 5) || (n >= 2 && s[n - 2] == "video"));
    }
    if (host == "twitch.tv") return n >= 2 && s[0] == "videos";
    if (host == "tiktok.com") return n >= 3 && s[1] == "video";
    if (host == "youtube.com" || host == "music.youtube.com") {
        // A watch page without a usable "v" falls through and fails the test below, since "watch"
        // is not among its names.
        if (n >= 1 && s[0] == "watch" && has_v(u.query)) return true;
        return n >= 2 && (s[0] == "shorts" || s[0] == "live" || s[0] == "embed");
    }
    if (host == "facebook.com") {
        // The checks below read s[0], so a bare host must leave here.
        if (n == 0) return false;
        if (s[0] == "watch" && has_v(u.query)) return true;
        for (const auto& seg : s) {
            if (seg == "videos") return true;
        }
        return s[0] == "reel";
    }
    if (host == "dailymotion.com") return n >= 2 && s[0] == "video";
    return n >= 1 && ends_with_video_extension(s[n - 1]);
}

}  // namespace

// Returns the trimmed text as it was written; the normalised host serves only the decision. The
// 400 limit counts bytes after trimming, and the scheme must be in lower case.
std::optional<std::string> video_link(std::string_view text) {
    std::string_view t = unicode::trim(text);
    if (t.empty() || unicode::has_white_space(t) || t.size() > 400) return std::nullopt;
    if (t.substr(0, 8) != "https://" && t.substr(0, 7) != "http://") return std::nullopt;
    auto url = parse_url(std::string(t));
    if (!url) return std::nullopt;
    url->host = normalise_host(std::move(url->host));
    if (!is_video(*url)) return std::nullopt;
    return std::string(t);
}

}  // namespace clipwren::discover
