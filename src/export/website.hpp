#pragma once
// What the local exports and both publishing paths share (the pictures of an
// editor document read from the job's project folder, and UTC time texts),
// and publishing to the user's own website: the request description of a
// website target and its checks, the article fields and how they are named
// in the request body, and the request itself with a sentence for the user
// about the reply.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "util/json.hpp"
#include "util/image_type.hpp"

namespace clipwren::http {
struct Error;
}

namespace clipwren::exports::website {

// One picture of the document.
struct ImageFile {
    // The last component of the node's `src` ("image.jpg" when it has none),
    // with the extension its bytes call for (a PNG is never named .jpg) and
    // made unique among the document's pictures ("x-2.jpg").
    std::string name;
    std::string bytes;
    std::string alt;
    std::string caption;
    std::int64_t timestamp_ms = 0;
    // The node's `src` as written in the document.
    std::string src;
    image_type::Kind kind = image_type::Kind::other;
};

// A top-level picture node of the document whose file lies inside the job's
// frames folder (see frame_file) and is a regular file.
struct PictureNode {
    std::string src;  // as written in the document
    std::filesystem::path file;
    std::string alt;
    std::string caption;
    std::int64_t timestamp_ms = 0;
};
// The picture nodes every export and publication sends, in document order,
// each `src` once; the rest is passed over silently.
std::vector<PictureNode> picture_nodes(const nlohmann::json& doc, const std::filesystem::path& project_dir);

// The top-level pictures of the document, in document order, each `src` once.
// Only files inside the job's frames folder are read; anything else (absolute,
// "..", a link out of the folder, a missing file) is left out silently.
std::vector<ImageFile> collect_images(const nlohmann::json& doc, const std::filesystem::path& project_dir);

// The file a picture's `src` names, when it lies inside the project's
// frames folder (checked on the resolved path); none otherwise.
std::optional<std::filesystem::path> frame_file(const std::filesystem::path& project_dir, std::string_view src);
// That file's bytes; none when it is not allowed or cannot be read.
std::optional<std::string> read_frame(const std::filesystem::path& project_dir, std::string_view src);

// The last path component of `src`, or `src` itself when it has none.
std::string file_name_of(std::string_view src);
// The name a picture goes by beside the article: that of its ImageFile
// (as the files are sent or written), else file_name_of(src).
std::function<std::optional<std::string>(std::string_view src)> names_of(const std::vector<ImageFile>& images);
// A picture's file name as an upload names it in a header: `name` when it
// is UTF-8 text without control characters, else `fallback`.
std::string upload_file_name(std::string_view name, std::string_view fallback);

// "1970-01-01T00:00:00Z" for 0; times before 1970 count back.
std::string iso_utc(std::int64_t seconds);

// --- publishing to the user's own website ---------------------------------------

// One article field and the name the website expects for it ("data.title" nests).
struct FieldMap {
    std::string from;
    std::string to;
    bool operator==(const FieldMap&) const = default;
};

struct WebsiteConfig {
    std::string url;
    std::string method;       // "POST" or "PUT"
    std::string auth;         // "none", "bearer", "header" or "basic"
    std::string auth_header;  // "header": the header's name; "basic": the user name
    std::string images;       // "none", "json" (Base64 in the body) or "multipart" (files)
    std::vector<FieldMap> fields;
    bool operator==(const WebsiteConfig&) const = default;

    // Compact, keys in declaration order.
    std::string to_text() const;
};

// The article fields a mapping may name, in this order.
inline constexpr std::array<std::string_view, 16> FIELDS = {
    "title",           "slug",   "excerpt",      "meta_title", "meta_description", "keywords",
    "language",        "content_html", "content_markdown", "status", "published_at", "word_count",
    "reading_minutes", "faq",    "source_url",   "images",
};

// A description read from JSON (a command argument or a stored row): all six
// fields required. The message is the reader's.
Result<WebsiteConfig, std::string> read_config(const nlohmann::json& v);
// The same from the strict reader's tree, with the reader's error.
json::JsonResult<WebsiteConfig> read_tree(const json::Reader& r, const json::Value& v);
// The stored text of a target's description.
Result<WebsiteConfig, std::string> config_from_text(std::string_view text);

// The cleaned description, or the first failed check as InvalidInput.
AppResult<WebsiteConfig> validate(const WebsiteConfig& config);

// What one request says about the article.
struct ArticleData {
    std::string title;
    std::string language;
    const nlohmann::json* doc = nullptr;  // the editor document
    std::string meta_title;
    std::string meta_description;
    std::string slug;
    std::vector<std::string> keywords;
    std::vector<std::pair<std::string, std::string>> faq;
    std::string status;
    int64_t word_count = 0;
    std::optional<std::string> source_url;
};

// The rendered contents; supplied by the caller (the document renderers).
struct Rendered {
    std::string html;
    std::string markdown;
};

// The sixteen fields of FIELDS, keys in byte order.
nlohmann::json build_fields(const ArticleData& article, const Rendered& rendered,
                            const std::vector<ImageFile>& images, bool embed_images, int64_t now_secs);
// The request body: each mapping's value placed under its (dotted) name.
nlohmann::json map_fields(const nlohmann::json& fields, const WebsiteConfig& config);

struct SendResult {
    bool ok = false;
    uint16_t status_code = 0;
    std::string message;
    std::optional<std::string> link;
    uint32_t images_sent = 0;

    nlohmann::ordered_json to_json() const;
};

struct Timeouts {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds total{120'000};
};

// Largest reply read from a website or a WordPress site, as for model replies.
inline constexpr std::uint64_t kMaxReplyBytes = 8u << 20;
// The message for a reply over that size.
inline constexpr std::string_view kReplyTooLarge = "The site sent a reply larger than 8 MB, so it was not read.";

// A request to a site that could not be made, in plain sentences that say
// what to do next; the transfer's own words go to the log only, without the
// secrets in use.
AppError unreachable(const http::Error& e, const std::vector<std::string>& secrets);

// Sends the body as the description says; a reply of any status is a
// SendResult, a request that could not be made is an error.
// One try of publishing: `send` with the try's `Idempotency-Key` header,
// and what the answer says of the site. `unknown` when the site may hold the
// article without having said so: no answer, a cut or late one, or a server
// error (a proxy that gave up while the site works on).
struct SendOutcome {
    std::optional<SendResult> result;
    std::optional<AppError> error;
    bool unknown = false;
};
SendOutcome send_try(const WebsiteConfig& config, const std::optional<std::string>& secret,
                     const nlohmann::json& body, const std::vector<ImageFile>& images,
                     const std::string& idempotency_key, const Timeouts& timeouts = {});
AppResult<SendResult> send(const WebsiteConfig& config, const std::optional<std::string>& secret,
                           const nlohmann::json& body, const std::vector<ImageFile>& images, bool test,
                           const Timeouts& timeouts = {});

// One sentence about the reply.
std::string explain(long status, std::string_view body);
// The created page's address named by the reply, if any.
std::optional<std::string> find_link(const nlohmann::json& reply);

// Whether a header name is an HTTP token, and a value holds no control characters.
bool is_header_name(std::string_view name);
bool is_header_value(std::string_view value);

// The sample article of the settings test.
nlohmann::json test_document();
ArticleData test_article(const nlohmann::json& doc);

}  // namespace clipwren::exports::website
