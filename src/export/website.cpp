/*
 * Publishes an article to a user's own website over a configurable HTTP API, and gathers the
 * article's pictures for that and other exports. Settings are read from JSON and then normalised
 * by validate. Picture nodes are resolved to files inside the project's frames folder and given
 * unique names. build_fields makes the full set of values, map_fields places the chosen ones under
 * the site's own keys, and the resulting body is sent once as JSON or multipart. The outcome
 * carries a readable message, the post's link if the reply names one, and whether the site may
 * have acted despite an error.
 */
#include "export/website.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "export/wordpress.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/links.hpp"
#include "util/log.hpp"
#include "util/secrets.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/shown.hpp"
#include "writing/document.hpp"

namespace clipwren::exports::website {

namespace fs = std::filesystem;

namespace {

namespace document = writing::document;

// Only the text is lowered, and only for ASCII letters, so the suffix must be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = s[s.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// The name with the extension its bytes call for: a PNG named .jpg/.jpeg
// becomes .png, a JPEG named .png becomes .jpg; other names stay.
std::string name_for_kind(std::string name, image_type::Kind kind) {
    // The cut is the length of the old extension including its dot: "a.jpeg" loses 5 characters
    // and becomes "a.png".
    auto swap = [&](std::size_t cut, std::string_view ext) { return name.substr(0, name.size() - cut) + std::string(ext); };
    if (kind == image_type::Kind::png) {
        if (ends_with_ci(name, ".jpg")) return swap(4, ".png");
        if (ends_with_ci(name, ".jpeg")) return swap(5, ".png");
    } else if (kind == image_type::Kind::jpeg) {
        if (ends_with_ci(name, ".png")) return swap(4, ".jpg");
    }
    return name;
}

// "x.jpg", then "x-2.jpg", "x-3.jpg" while the name is taken.
std::string unique_name(const std::string& name, std::set<std::string>& taken) {
    // The insert both tests and reserves the name, so the set must be shared by all names that may
    // not collide.
    if (taken.insert(name).second) return name;
    auto dot = name.rfind('.');
    // Only the last dot starts the extension, so "a.b.jpg" becomes "a.b-2.jpg". A leading dot does
    // not count: ".jpg" is all stem and becomes ".jpg-2".
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    for (int n = 2;; ++n) {
        std::string candidate = stem + "-" + std::to_string(n) + ext;
        if (taken.insert(candidate).second) return candidate;
    }
}

}  // namespace

std::string file_name_of(std::string_view src) {
    auto name = fs::path(std::string(src)).filename().string();
    // A source that ends in a slash has no file name, so the whole text is returned instead of an
    // empty one.
    return name.empty() ? std::string(src) : name;
}

// Resolves a picture source from the document to a real file, or to nothing. The text is checked
// first, then the path after links are resolved, because a harmless-looking name may still be a
// link to somewhere else.
std::optional<fs::path> frame_file(const fs::path& project_dir, std::string_view src) {
    // Two dots are refused anywhere, even inside a name such as "frames/a..b.jpg". A NUL is
    // refused because system calls would end the path there.
    if (src.empty() || src.find("..") != std::string_view::npos || src.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    fs::path rel(std::string{src});
    if (rel.is_absolute() || !src.starts_with("frames/")) return std::nullopt;
    std::error_code ec;
    fs::path root = fs::canonical(project_dir / "frames", ec);
    if (ec) return std::nullopt;
    // canonical needs the path to exist, so a missing picture also ends as none. The folder is
    // resolved the same way above, since comparing a resolved path with an unresolved one could
    // fail for a project reached through a link.
    fs::path file = fs::canonical(project_dir / rel, ec);
    if (ec) return std::nullopt;
    // The resolved file must still lie below the frames folder (no link out).
    auto r = root.native() + "/";
    // The slash added to the root matters: without it a sibling folder such as "frames-old" would
    // match the prefix "frames".
    if (!file.native().starts_with(r)) return std::nullopt;
    return file;
}

std::optional<std::string> read_frame(const fs::path& project_dir, std::string_view src) {
    auto file = frame_file(project_dir, src);
    if (!file) return std::nullopt;
    auto bytes = clipwren::files::read_bytes(*file);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

// Looks at the document's top-level nodes only and keeps their order. A source used several times
// yields one entry, with the alt text and caption of its first use; nodes whose file is missing or
// not a regular file are left out.
std::vector<PictureNode> picture_nodes(const nlohmann::json& doc, const fs::path& project_dir) {
    std::vector<PictureNode> out;
    std::set<std::string> seen;
    for (const auto& node : document::content(doc)) {
        if (document::text(node, "type") != "videoFrame") continue;
        auto src = document::attr_text(node, "src");
        if (!src || !seen.insert(*src).second) continue;
        auto file = frame_file(project_dir, *src);
        std::error_code ec;
        if (!file || !fs::is_regular_file(*file, ec)) continue;
        const nlohmann::json& attrs = document::attrs(node);
        PictureNode p;
        p.src = std::move(*src);
        p.file = std::move(*file);
        p.alt = document::attr_text(node, "alt").value_or("");
        p.caption = document::attr_text(node, "caption").value_or("");
        auto ts = attrs.find("timestampMs");
        // The JSON library stores non-negative parsed integers as unsigned, so both forms must be
        // handled. An unsigned value above INT64_MAX would not fit and becomes 0; a missing or
        // fractional timestamp leaves the member's default.
        if (ts != attrs.end() && ts->is_number_integer()) {
            if (ts->is_number_unsigned()) {
                auto u = ts->get<std::uint64_t>();
                p.timestamp_ms = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
            } else {
                p.timestamp_ms = ts->get<std::int64_t>();
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Loads each distinct picture into memory under a name that is unique in this export. Two PNG
// files stored as "frames/a/x.jpg" and "frames/b/x.jpg" come out as "x.png" and "x-2.png".
std::vector<ImageFile> collect_images(const nlohmann::json& doc, const fs::path& project_dir) {
    std::vector<ImageFile> out;
    std::set<std::string> names;
    for (auto& node : picture_nodes(doc, project_dir)) {
        auto bytes = clipwren::files::read_bytes(node.file);
        // A picture that cannot be read is skipped, and the export goes on without it.
        if (!bytes) continue;
        ImageFile img;
        img.kind = image_type::sniff(bytes.value());
        std::string name = fs::path(node.src).filename().string();
        if (name.empty()) name = "image.jpg";
        // The extension is corrected before the name is made unique; the other way round, the
        // correction could produce a name that is already taken.
        img.name = unique_name(name_for_kind(std::move(name), img.kind), names);
        img.bytes = std::move(bytes).value();
        img.alt = std::move(node.alt);
        img.caption = std::move(node.caption);
        img.timestamp_ms = node.timestamp_ms;
        // The source is moved last, because the file name above is still taken from it.
        img.src = std::move(node.src);
        out.push_back(std::move(img));
    }
    return out;
}

// The returned function owns its map, so it stays valid after the images are gone. A source that
// was not collected falls back to its plain file name.
std::function<std::optional<std::string>(std::string_view)> names_of(const std::vector<ImageFile>& images) {
    // The transparent comparison lets a string_view be looked up without building a string.
    std::map<std::string, std::string, std::less<>> names;
    for (const auto& img : images) names.emplace(img.src, img.name);
    return [names = std::move(names)](std::string_view src) -> std::optional<std::string> {
        auto it = names.find(src);
        return it != names.end() ? it->second : file_name_of(src);
    };
}

std::string upload_file_name(std::string_view name, std::string_view fallback) {
    // A name is used whole or not at all: if making it valid UTF-8 would change it, or it holds a
    // control character, the fallback is taken. The fallback itself is not checked.
    const bool usable = !name.empty() && text::lossy_utf8(name) == name &&
                        std::none_of(name.begin(), name.end(), [](char c) {
                            auto u = static_cast<unsigned char>(c);
                            return u < 0x20 || u == 0x7f;
                        });
    return std::string(usable ? name : fallback);
}

std::string iso_utc(std::int64_t seconds) {
    // Floor division, so that times before 1970 count back.
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    // Division rounds towards zero, so negative times need this step: -1 gives day 0 and remainder
    // -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from the day count (eras of 400 years, 146097 days).
    std::int64_t z = days + 719468;
    // The internal year starts on 1 March, which puts the leap day at its end. For day 0, z is
    // 719468, the era is 4 and the day of the era is 135080; the next lines give year 369 of the
    // era, so 1969, and day 306 of that year.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 306 gives month 10 and day 1, which maps to January;
    // January and February belong to the next calendar year, so 1969 becomes 1970.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
    return buf;
}

// --- publishing to the user's own website ---------------------------------------

namespace {

using nlohmann::json;
using Status = Result<void, clipwren::json::Error>;
namespace cj = clipwren::json;

constexpr std::string_view kAddressMessage =
    "Enter the full API address starting with https://, for example https://myblog.example.com/api/posts.";

// The member is a template argument, so each row of the field table can hold a plain function
// pointer instead of its own hand-written reader.
template <std::string FieldMap::*M>
Status read_map_text(const cj::Reader& r, const cj::Value& v, FieldMap& out) {
    CW_TRY_ASSIGN(out.*M, cj::read_string(r, v));
    return ok_v;
}

constexpr cj::Field<FieldMap> kFieldMapFields[] = {
    {{"from", true, true}, read_map_text<&FieldMap::from>},
    {{"to", true, true}, read_map_text<&FieldMap::to>},
};

template <std::string WebsiteConfig::*M>
Status read_config_text(const cj::Reader& r, const cj::Value& v, WebsiteConfig& out) {
    CW_TRY_ASSIGN(out.*M, cj::read_string(r, v));
    return ok_v;
}

// The keys must match those written by WebsiteConfig::to_text, or saved settings could not be read
// back.
constexpr cj::Field<WebsiteConfig> kConfigFields[] = {
    {{"url", true, true}, read_config_text<&WebsiteConfig::url>},
    {{"method", true, true}, read_config_text<&WebsiteConfig::method>},
    {{"auth", true, true}, read_config_text<&WebsiteConfig::auth>},
    {{"auth_header", true, true}, read_config_text<&WebsiteConfig::auth_header>},
    {{"images", true, true}, read_config_text<&WebsiteConfig::images>},
    {{"fields", true, true},
     [](const cj::Reader& r, const cj::Value& v, WebsiteConfig& out) -> Status {
         // Anything but an array is an error placed at that value. The list is cleared first, so
         // the result holds only what was read, in the order given; map_fields depends on that
         // order.
         if (!v.is_array()) return err(r.fail(v, cj::invalid_type(v, "a sequence")));
         out.fields.clear();
         for (const auto& item : v.items()) {
             FieldMap m;
             CW_TRY(cj::read_record<FieldMap>(r, item, "FieldMap", kFieldMapFields, m));
             out.fields.push_back(std::move(m));
         }
         return ok_v;
     }},
};


bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }


// Returns a pointer into the given value, so it is valid only while that value lives. Null means
// that the value is not an object or lacks the key.
const json* member(const json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Follows the keys one object at a time. A missing step, a step through a non-object or a final
// value that is not a string all give null, so callers can try shapes freely.
const json* string_at(const json& v, std::initializer_list<std::string_view> path) {
    const json* at = &v;
    for (auto key : path) {
        at = member(*at, key);
        if (at == nullptr) return nullptr;
    }
    return at->is_string() ? at : nullptr;
}

// What the reply says went wrong, from its JSON.
std::string detail(std::string_view body) {
    json v;
    // Many sites answer errors with an HTML page; that fails to parse and simply gives no detail.
    try {
        v = json::parse(body);
    } catch (const std::exception&) {
        return {};
    }
    // Validation replies often map field names to messages. {"errors": {"title": ["is required"]}}
    // becomes "title: is required". At most 4 fields are quoted, only the first message of a list
    // is used, and a field without readable text is called "invalid".
    if (const json* errors = member(v, "errors"); errors != nullptr && errors->is_object() && !errors->empty()) {
        std::string out;
        int n = 0;
        for (auto it = errors->begin(); it != errors->end() && n < 4; ++it, ++n) {
            std::string text = "invalid";
            if (it->is_string()) {
                text = it->get<std::string>();
            } else if (it->is_array() && !it->empty() && (*it)[0].is_string()) {
                text = (*it)[0].get<std::string>();
            }
            if (!out.empty()) out += "; ";
            out += it.key() + ": " + text;
        }
        return shown::text(out, shown::kTitleChars);
    }
    // The first string found wins. "error" is tried as an object with a message before it is tried
    // as a string, and the form that does not fit gives null.
    for (const json* s : {string_at(v, {"message"}), string_at(v, {"error", "message"}), string_at(v, {"error"}),
                          string_at(v, {"detail"})}) {
        if (s != nullptr) return shown::text(s->get_ref<const std::string&>(), shown::kTitleChars);
    }
    return {};
}

// A value sent as a form field: strings as they are, everything else as JSON.
std::string field_text(const json& v) { return v.is_string() ? v.get<std::string>() : cj::dump(v); }

}  // namespace

std::string WebsiteConfig::to_text() const {
    // The ordered type keeps the keys in the order written here instead of sorting them.
    nlohmann::ordered_json j;
    j["url"] = url;
    j["method"] = method;
    j["auth"] = auth;
    j["auth_header"] = auth_header;
    j["images"] = images;
    j["fields"] = nlohmann::ordered_json::array();
    for (const auto& f : fields) {
        nlohmann::ordered_json m;
        m["from"] = f.from;
        m["to"] = f.to;
        j["fields"].push_back(std::move(m));
    }
    return cj::dump(j);
}

// Checks the shape of the settings only, for both readers below. Whether the values make sense is
// left to validate.
cj::JsonResult<WebsiteConfig> read_tree(const cj::Reader& r, const cj::Value& v) {
    WebsiteConfig out;
    CW_TRY(cj::read_record<WebsiteConfig>(r, v, "WebsiteConfig", kConfigFields, out));
    return out;
}

Result<WebsiteConfig, std::string> read_config(const nlohmann::json& v) {
    auto r = read_tree(cj::Reader::for_argument(), cj::from_nlohmann(v));
    if (!r.ok()) return err(r.error().text());
    return std::move(r).value();
}

Result<WebsiteConfig, std::string> config_from_text(std::string_view text) {
    auto r = cj::read_text<WebsiteConfig>(text, read_tree);
    if (!r.ok()) return err(r.error().text());
    return std::move(r).value();
}

// Accepts the characters HTTP allows in a header name; blanks, colons and non-ASCII bytes are
// refused, and so is an empty name.
bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kExtra.find(c) != std::string_view::npos;
    });
}

// Line breaks are the main concern, since one inside a value would end the header and start
// another. Tabs and bytes from 0x80 up are allowed, and an empty value passes.
bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// The transport's own words go only to the log, with the given secrets scrubbed. The user gets a
// fixed sentence chosen by the kind of error.
AppError unreachable(const http::Error& e, const std::vector<std::string>& secrets) {
    log::warn("publishing", "the site could not be reached: {}", shown::for_log(secrets::scrub(e.message, secrets)));
    switch (e.kind) {
        case http::ErrorKind::too_large:
            return AppError::invalid_input(std::string(kReplyTooLarge));
        case http::ErrorKind::connect:
            return AppError::invalid_input(
                "Clipwren could not reach the site. Check the address and that this computer is online, then try "
                "again.");
        case http::ErrorKind::timeout:
            return AppError::invalid_input(
                "The site did not answer in time. Check that the site is up and this computer is online, then try "
                "again.");
        case http::ErrorKind::aborted:
            return AppError::invalid_input("The connection to the site was stopped before it finished. Try again.");
        case http::ErrorKind::other:
            break;
    }
    return AppError::invalid_input(
        "Clipwren could not talk to the site. Check the address and that this computer is online, then try again.");
}

// Works on a copy and returns it normalised, so callers should store and send the result and not
// their input. Some odd values are corrected quietly, others are refused with a message the user
// can act on.
AppResult<WebsiteConfig> validate(const WebsiteConfig& config) {
    WebsiteConfig c = config;
    std::string url = links::lower_scheme(unicode::trim(c.url));
    // Stored, shown and put into every request line: one line of text.
    if (std::any_of(url.begin(), url.end(), [](char ch) {
            const auto u = static_cast<unsigned char>(ch);
            return u < 0x20 || u == 0x7f;
        })) {
        return AppError::invalid_input("Enter the site address on one line, without line breaks.");
    }
    if (links::split_login(url)) {
        return AppError::invalid_input(
            "Do not put a username or password in the address. Use the authentication settings instead.");
    }
    if (url.find("://") != std::string::npos && !links::plain_host(url)) {
        return AppError::invalid_input(
            "Enter the site address with a plain site name: no spaces, invisible or control characters, typed or encoded (such as %0A).");
    }
    if (links::foreign_character(url)) {
        return AppError::invalid_input(
            "Enter the site address without invisible or control characters, such as a line or paragraph separator "
            "or a text direction mark.");
    }
    if (!starts_with(url, "https://")) {
        if (!starts_with(url, "http://")) return AppError::invalid_input(std::string(kAddressMessage));
        // Plain http only to this machine or a local name: a host that ends in
        // ".local" or ".test", not one that merely contains those letters.
        if (!wordpress::is_local_host(wordpress::host_of(url))) {
            return AppError::invalid_input(
                "Use https:// so the login is not sent in the open (plain http is only allowed for localhost).");
        }
    }
    // A fragment is never part of an HTTP request. Without a "#", find returns npos and the whole
    // address is kept.
    c.url = url.substr(0, url.find('#'));

    std::string upper;
    for (char ch : c.method) upper += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    // PUT is recognised in any case; everything else, including an empty method, becomes POST.
    c.method = upper == "PUT" ? "PUT" : "POST";

    if (c.auth != "none" && c.auth != "bearer" && c.auth != "header" && c.auth != "basic") {
        // An unknown login mode would silently send nothing: say so instead.
        return AppError::invalid_input("Choose how the website checks the login: none, bearer, header or basic.");
    }
    // Unlike the login mode, an unknown picture mode falls back to sending none.
    if (c.images != "none" && c.images != "json" && c.images != "multipart") c.images = "none";
    // This one setting has two uses: the username for basic and the header's name for header. It
    // is trimmed before the checks, so blanks alone count as empty.
    c.auth_header = std::string(unicode::trim(c.auth_header));
    if (c.auth == "basic" && c.auth_header.empty())
        return AppError::invalid_input("Enter the username for basic authentication.");
    if (c.auth == "basic" && !is_header_value(c.auth_header))
        return AppError::invalid_input("Enter the username for basic authentication.");
    if (c.auth == "header" && !is_header_name(c.auth_header))
        return AppError::invalid_input("Enter the header name that carries your key, for example X-API-Key.");

    std::vector<FieldMap> kept;
    for (const auto& f : c.fields) {
        // Rows with an unknown source field or a blank target are dropped. Rows that repeat a
        // source are kept, so one value can be sent under several keys.
        if (std::find(FIELDS.begin(), FIELDS.end(), f.from) == FIELDS.end()) continue;
        std::string to(unicode::trim(f.to));
        if (to.empty()) continue;
        kept.push_back({f.from, std::move(to)});
    }
    if (kept.empty()) return AppError::invalid_input("Choose at least one field to send, for example title and content.");
    c.fields = std::move(kept);
    return c;
}

// Fills in every value a mapping can ask for, whether or not the site wants it; map_fields does
// the choosing. The time is passed in, so the same arguments give the same result.
nlohmann::json build_fields(const ArticleData& a, const Rendered& rendered, const std::vector<ImageFile>& images,
                            bool embed_images, int64_t now_secs) {
    json f = json::object();
    f["title"] = a.title;
    f["slug"] = a.slug;
    f["excerpt"] = a.meta_description;
    // An article without its own meta title uses the plain title.
    f["meta_title"] = a.meta_title.empty() ? a.title : a.meta_title;
    f["meta_description"] = a.meta_description;
    f["keywords"] = a.keywords;
    f["language"] = a.language;
    f["content_html"] = rendered.html;
    f["content_markdown"] = rendered.markdown;
    f["status"] = a.status;
    f["published_at"] = iso_utc(now_secs);
    f["word_count"] = a.word_count;
    // Reading time assumes 220 words a minute and rounds up: 220 words give 1, 221 give 2 and none
    // give 0.
    const double minutes = std::ceil(static_cast<double>(a.word_count) / 220.0);
    // Converting a double outside the int64 range is undefined behaviour, so values near the
    // limits are replaced by the limits themselves.
    f["reading_minutes"] = minutes >= 9.2e18 ? std::numeric_limits<int64_t>::max()
                           : minutes <= -9.2e18 ? std::numeric_limits<int64_t>::min()
                                                : static_cast<int64_t>(minutes);
    // Created before the loop so that an article without questions still sends an empty list and
    // not a missing key.
    f["faq"] = json::array();
    for (const auto& [q, ans] : a.faq) f["faq"].push_back({{"question", q}, {"answer", ans}});
    f["source_url"] = a.source_url ? json(*a.source_url) : json(nullptr);
    f["images"] = json::array();
    for (const auto& img : images) {
        json e = {{"name", img.name},
                  {"alt", img.alt},
                  {"caption", img.caption},
                  {"timestamp_ms", img.timestamp_ms},
                  {"mime", "image/jpeg"}};
        // Base64 makes the data about a third larger, so it is added only on request.
        if (embed_images) e["data_base64"] = base64::encode(img.bytes);
        f["images"].push_back(std::move(e));
    }
    return f;
}

// Builds the body in the order of the configured rows. A target of "post.title" becomes {"post":
// {"title": ...}}. When two rows name the same target, the later one wins.
nlohmann::json map_fields(const nlohmann::json& fields, const WebsiteConfig& config) {
    json body = json::object();
    for (const auto& m : config.fields) {
        // With pictures turned off, the list is left out even if a row still maps it.
        if (m.from == "images" && config.images == "none") continue;
        auto value = fields.find(m.from);
        if (value == fields.end()) continue;
        std::vector<std::string> pieces;
        std::string_view rest = m.to;
        while (true) {
            auto dot = rest.find('.');
            auto piece = rest.substr(0, dot);
            // Empty pieces are skipped, so "a..b" and ".a.b" both mean a, then b. A target of dots
            // alone has no pieces and its row is ignored.
            if (!piece.empty()) pieces.emplace_back(piece);
            if (dot == std::string_view::npos) break;
            rest = rest.substr(dot + 1);
        }
        if (pieces.empty()) continue;
        json* at = &body;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            // Indexing creates a missing key as null, which then becomes an object. A plain value
            // already standing there is replaced too, because a deeper key needs an object to live
            // in.
            json& next = (*at)[pieces[i]];
            if (!next.is_object()) next = json::object();
            at = &next;
        }
        (*at)[pieces.back()] = *value;
    }
    return body;
}

nlohmann::ordered_json SendResult::to_json() const {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    j["status_code"] = status_code;
    j["message"] = message;
    // The key is always present, as null when the reply named no link.
    j["link"] = link ? nlohmann::ordered_json(*link) : nlohmann::ordered_json(nullptr);
    j["images_sent"] = images_sent;
    return j;
}

// Turns a status code into advice for the user. Common codes get fixed text; the site's own words
// are quoted only for 422 and for codes without a case of their own.
std::string explain(long status, std::string_view body) {
    if (status >= 200 && status <= 299) return "Published.";
    switch (status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            // Redirects show up here because send_request does not follow them.
            return "The address redirects somewhere else. Use the final address (check http vs https and a trailing "
                   "slash).";
        case 401:
            return "The website did not accept the login. Check the token or key, and the authentication type.";
        case 403:
            return "The website understood the request but refused it. This login may not be allowed to create "
                   "posts.";
        case 404:
            return "Nothing was found at this address. Check the API address.";
        case 405:
            return "The website does not accept this kind of request at this address. Try the other method (POST or "
                   "PUT).";
        case 413:
            return "The website says the request is too large. Send images as files (multipart) or without images.";
        case 419:
            return "The website rejected the request as a possible cross-site request (CSRF). Use an API route (for "
                   "example under /api) that uses token authentication.";
        case 422:
            return "The website rejected the content: " + detail(body) + ". Adjust the field names below.";
        case 429:
            return "The website says too many requests. Wait a moment and try again.";
        default:
            break;
    }
    // For example, 503 with {"message": "down"} gives "The website had an error (503). It said:
    // down".
    const std::string d = detail(body);
    if (status >= 500 && status <= 599)
        return "The website had an error (" + std::to_string(status) + ")." + (d.empty() ? "" : " It said: " + d);
    return "The website answered " + std::to_string(status) + ". " + d;
}

// Longest link a site's reply may give for its post.
constexpr std::size_t kMaxLinkChars = 2000;

// Tries the usual places in this order and returns the first link that passes the checks; a string
// that fails them does not stop the search. A reply that is not an object gives none.
std::optional<std::string> find_link(const nlohmann::json& reply) {
    for (const json* s : {string_at(reply, {"url"}), string_at(reply, {"link"}), string_at(reply, {"permalink"}),
                          string_at(reply, {"data", "url"}), string_at(reply, {"data", "link"}),
                          string_at(reply, {"data", "attributes", "url"}), string_at(reply, {"post", "url"})}) {
        // Kept exact, so only a link that shows as it is: no blanks, controls or bidi characters.
        if (s != nullptr && starts_with(s->get_ref<const std::string&>(), "http") &&
            s->get_ref<const std::string&>().find(' ') == std::string::npos &&
            shown::text(s->get_ref<const std::string&>(), kMaxLinkChars) == s->get_ref<const std::string&>())
            return s->get<std::string>();
    }
    return std::nullopt;
}

namespace {

// Declared ahead because send_once, which both public functions go through, stands before the
// definition.
AppResult<SendResult> send_request(const WebsiteConfig& config, const std::optional<std::string>& secret,
                                   const nlohmann::json& body, const std::vector<ImageFile>& images, bool test,
                                   const std::optional<std::string>& key, const Timeouts& timeouts, bool* unknown);

// Turns the result into an outcome holding either a result or an error, so the callers below may
// dereference the one that is set. The unknown flag is filled in through the pointer.
SendOutcome send_once(const WebsiteConfig& config, const std::optional<std::string>& secret,
                      const nlohmann::json& body, const std::vector<ImageFile>& images, bool test,
                      const std::optional<std::string>& key, const Timeouts& timeouts) {
    SendOutcome o;
    auto r = send_request(config, secret, body, images, test, key, timeouts, &o.unknown);
    if (r.ok()) {
        o.result = std::move(r).value();
    } else {
        o.error = r.error();
    }
    return o;
}

}  // namespace

// Sends without an idempotency key and drops the unknown flag; callers that need to know whether a
// failed try may have made a post should use send_try.
AppResult<SendResult> send(const WebsiteConfig& config, const std::optional<std::string>& secret,
                           const nlohmann::json& body, const std::vector<ImageFile>& images, bool test,
                           const Timeouts& timeouts) {
    auto o = send_once(config, secret, body, images, test, std::nullopt, timeouts);
    if (o.result) return std::move(*o.result);
    return std::move(*o.error);
}

// Always a real post, never marked as a test. The caller owns the key and must pass the same one
// when repeating a try.
SendOutcome send_try(const WebsiteConfig& config, const std::optional<std::string>& secret,
                     const nlohmann::json& body, const std::vector<ImageFile>& images,
                     const std::string& idempotency_key, const Timeouts& timeouts) {
    return send_once(config, secret, body, images, false, idempotency_key, timeouts);
}

namespace {

// Checks the login, builds the request, sends it and reads the reply. The unknown flag is written
// only once sending was tried: it is false when no connection was made, true for other transport
// errors, and true for 5xx replies, where the site may have stored the post before failing. Errors
// found before sending leave it untouched.
AppResult<SendResult> send_request(const WebsiteConfig& config, const std::optional<std::string>& secret,
                                   const nlohmann::json& body, const std::vector<ImageFile>& images, bool test,
                                   const std::optional<std::string>& key, const Timeouts& timeouts, bool* unknown) {
    http::Request r;
    r.method = config.method == "PUT" ? http::Method::put : http::Method::post;
    r.url = config.url;
    r.connect_timeout = timeouts.connect;
    r.total_timeout = timeouts.total;
    // A redirect is reported to the user instead of being followed, so the post and its login go
    // only to the configured address.
    r.redirects = http::Redirects::none;
    // It makes a post on the website: sent once, never again by the transport.
    r.send_once = true;
    r.headers.push_back({"Accept", "application/json"});
    r.headers.push_back({"User-Agent", "Clipwren"});
    // Lets a site that knows this header tell a connection test from a real article.
    if (test) r.headers.push_back({"X-Clipwren-Test", "1"});
    // One key per try, the same when the user sends that try again: a site
    // that keeps keys can refuse the second copy.
    if (key) r.headers.push_back({"Idempotency-Key", *key});

    const bool has_secret = secret && !secret->empty();
    // An empty secret counts as missing. This must come before the lines below, which dereference
    // it.
    if (config.auth != "none" && !has_secret) {
        return AppError::invalid_input(
            "The token or key for this website is missing. Edit the website and enter it again.");
    }
    if (config.auth != "none" && !is_header_value(*secret))
        return AppError::invalid_input("The token or key holds characters a request header cannot carry, such as a "
                                       "line break. Edit the website and enter it again on one line.");
    if (config.auth == "basic") {
        r.basic_auth = http::BasicAuth{config.auth_header, *secret};
    } else if (config.auth == "bearer") {
        r.headers.push_back({"Authorization", "Bearer " + *secret, true});
    } else if (config.auth == "header") {
        // validate checks this too, but the settings passed in here need not have gone through it.
        if (!is_header_name(config.auth_header))
            return AppError::invalid_input(
                "Enter the header name that carries your key, for example X-API-Key.");
        r.headers.push_back({config.auth_header, *secret, true});
    }

    uint32_t images_sent = 0;
    if (config.images == "multipart") {
        // A form is flat, so each top-level key becomes one part. A nested target such as
        // "post.title" travels as a part named "post" that holds JSON text.
        for (auto it = body.begin(); it != body.end(); ++it) r.form.push_back(http::FormPart::text(it.key(), field_text(*it)));
        for (const auto& img : images) {
            r.form.push_back(http::FormPart::from_data("images[]", img.bytes, upload_file_name(img.name, "image.jpg"), "image/jpeg"));
            ++images_sent;
        }
    } else {
        // Set only for the JSON body: a multipart type must name the boundary between its parts,
        // which is not known here.
        r.headers.push_back({"Content-Type", "application/json"});
        r.body = cj::dump(body);
        if (config.images == "json") images_sent = static_cast<uint32_t>(images.size());
    }

    // A reply beyond this size ends as an error, although the request itself has already reached
    // the site.
    r.max_response_bytes = kMaxReplyBytes;
    auto reply = http::send(r);
    // The site's words become the user's message: without the secret in use.
    const auto in_use = http::secrets_of(r);
    if (!reply.ok()) {
        // Only a connection never made carried nothing to the site.
        *unknown = reply.error().kind != http::ErrorKind::connect;
        return unreachable(reply.error(), in_use);
    }
    *unknown = reply->status >= 500 && reply->status <= 599;
    SendResult out;
    out.status_code = static_cast<uint16_t>(reply->status);
    out.ok = reply->status >= 200 && reply->status <= 299;
    // A site may echo the token in its error text, so the message is scrubbed after explain has
    // quoted the reply.
    out.message = shown::scrubbed(explain(reply->status, reply->body), in_use);
    json parsed;
    try {
        parsed = json::parse(reply->body);
    } catch (const std::exception&) {
        // A reply that is not JSON is no failure: success depends on the status alone, and null
        // simply gives no link.
        parsed = nullptr;
    }
    out.link = find_link(parsed);
    out.images_sent = images_sent;
    return out;
}

}  // namespace

// The smallest document with a heading and a paragraph. The json::array calls are needed because
// nested braces alone could be read as an object when each inner list is a pair that starts with a
// string.
nlohmann::json test_document() {
    return {{"type", "doc"},
            {"content",
             json::array({{{"type", "heading"},
                           {"attrs", {{"level", 1}}},
                           {"content", json::array({{{"type", "text"}, {"text", "Clipwren test article"}}})}},
                          {{"type", "paragraph"},
                           {"content",
                            json::array({{{"type", "text"},
                                          {"text", "This is a test from Clipwren to check the connection. You can "
                                                   "delete it."}}})}}})}};
}

// The article keeps only a pointer to the document, so the document must outlive it; a temporary
// must not be passed.
ArticleData test_article(const nlohmann::json& doc) {
    ArticleData a;
    a.title = "Clipwren test article";
    a.language = "en";
    a.doc = &doc;
    a.meta_title = "Clipwren test article";
    a.meta_description = "A test article sent by Clipwren to check the connection.";
    a.slug = "clipwren-test-article";
    a.keywords = {"test"};
    // Marked as a draft so that a site which honours the status does not show the test in public.
    a.status = "draft";
    a.word_count = 20;
    return a;
}

}  // namespace clipwren::exports::website
