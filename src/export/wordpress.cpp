/*
 * Publishes an article to a WordPress site through its REST API, and can later find, change or
 * read the post it made. Publishing asks who the login is, uploads the pictures, renders the
 * content with their new addresses, turns keywords into tag ids and then creates the post. Just
 * before that last request the caller is handed the author, the newest post id so far and a hash
 * of the text, which are the values find_post searches by when the answer was lost. Requests share
 * one builder, and failed replies become sentences for the user with the login removed. Nothing is
 * kept between calls.
 */
#include "export/wordpress.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <cctype>
#include <map>

#include "export/html.hpp"
#include "export/website.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/links.hpp"
#include "util/secrets.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/shown.hpp"

namespace clipwren::exports::wordpress {

namespace {

using nlohmann::json;

constexpr std::string_view kExampleMessage =
    "Enter the site address starting with https://, for example https://myblog.example.com.";
constexpr std::string_view kPlainHttpMessage =
    "Use https:// for your site address. Passwords must not be sent over plain http (only localhost sites are "
    "allowed).";
constexpr std::string_view kInvisibleMessage =
    "Enter the site address without invisible or control characters, such as a line or paragraph separator or a "
    "text direction mark.";
constexpr std::string_view kHostMessage =
    "Enter the site address with a plain site name: no spaces, invisible or control characters, typed or encoded (such as %0A).";

// The length check comes first because the subtraction would wrap around when `s` is shorter than
// `end`.
bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool starts_with(std::string_view s, std::string_view start) { return s.substr(0, start.size()) == start; }

std::string endpoint(const Site& site, std::string_view resource) {
    return site.base_url + "/wp-json/wp/v2/" + std::string(resource);
}

// The base of every request in this namespace, so the login, the time limits, the redirect rule
// and the reply size limit are set in one place. `method` alone decides whether redirects are
// followed.
http::Request request(const Site& site, http::Method method, std::string_view resource, const Timeouts& t) {
    http::Request r;
    r.method = method;
    r.url = endpoint(site, resource);
    r.headers.push_back({"Authorization", auth(site), true});
    r.connect_timeout = t.connect;
    r.total_timeout = t.total;
    // A write is never followed elsewhere: a redirect would turn it into a
    // read, and a page read there says nothing about the post.
    // A read follows the site within its own address only: a site that sends
    // Clipwren elsewhere is told to the user, as an address to use instead.
    r.redirects = method == http::Method::get ? http::Redirects::same_server : http::Redirects::none;
    // Only reads can reach this limit, since a write follows no redirect at all.
    r.max_redirects = 10;
    r.max_response_bytes = website::kMaxReplyBytes;
    return r;
}

// Also used for changes to an existing item, which WordPress accepts as POST on the item's own
// address. dump() throws on a string that is not valid UTF-8, so the texts must be UTF-8 before
// they come here.
http::Request json_request(const Site& site, std::string_view resource, const json& body, const Timeouts& t) {
    auto r = request(site, http::Method::post, resource, t);
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body.dump();
    return r;
}

// A request that makes a post, a picture or a tag goes out once: whether a
// second try is needed is decided here, after looking at the site.
http::Request creating(http::Request r) {
    // Changes to an existing picture or post are sent without this flag: repeating them ends in
    // the same state, while repeating a creation would leave a second item.
    r.send_once = true;
    return r;
}

// A site's words become the user's message: without the login in use.
std::vector<std::string> in_use(const Site& site, const http::Request& r) {
    auto known = http::secrets_of(r);
    known.push_back(site.app_password);  // also as typed, with its blanks
    return known;
}

AppError unreachable(const Site& site, const http::Request& r, const http::Error& e) {
    return website::unreachable(e, in_use(site, r));
}

// Turns a reply outside 2xx into the user's message. Redirects are dealt with first because
// explain has no sentence for them; `r` must be the request that was answered, as its secrets are
// removed from the text.
AppError refused(const Site& site, const http::Request& r, const http::Response& reply) {
    if (reply.status >= 300 && reply.status <= 399) {
        const std::string to = reply.header("location").value_or("");
        const auto at = to.find("://");
        const std::string origin = at == std::string::npos ? std::string() : to.substr(0, to.find('/', at + 3));
        // The new address is suggested only when it is another server than the one entered and
        // carries no login, since the sentence would show that login and normalize_base_url would
        // refuse the address anyway.
        if (!origin.empty() && !http::same_server(origin, site.base_url, false) && !links::split_login(origin)) {
            return AppError::invalid_input(secrets::scrub(
                "Your site sends Clipwren to " + origin + ": use that address as the site address.", in_use(site, r)));
        }
        return AppError::invalid_input(
            "Your site answered with a redirect (" + std::to_string(reply.status) +
            ") instead of an answer. Check the site address, and that nothing in front of the site redirects its "
            "REST API.");
    }
    // The sentence may quote the site's own message, so it is cleaned after it has been built.
    AppError e = explain(reply.status, reply.body);
    return AppError::invalid_input(shown::scrubbed(e.message(), in_use(site, r)));
}

// Text that is not JSON, such as an HTML page sent with status 200, becomes null. integer_member
// and string_member treat null like an object without the key, so callers end up in their "no id"
// branch instead of an exception.
json parse_or_null(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Strict about the type: 12 is accepted, while "12" and 12.0 count as missing.
std::optional<int64_t> integer_member(const json& v, std::string_view key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

// A missing key, a value of another type and an empty string all come back as "", so callers
// cannot tell them apart.
std::string string_member(const json& v, std::string_view key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The file name sent with an upload, quoted in the header: the last
// component of the picture's path when it is UTF-8 text without control characters, else
// "frame.jpg"; quotes and backslashes are escaped.
std::string upload_name(std::string_view src) {
    // A name like a"b.jpg becomes a\"b.jpg; unescaped, the quote would end the filename value in
    // the header early.
    std::string quoted;
    for (char c : website::upload_file_name(website::file_name_of(src), "frame.jpg")) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// What publish needs of a picture on the site: the id for the featured image and the address for
// the rendered content.
struct Uploaded {
    int64_t id = 0;
    std::string source_url;
};

// Sends the file's bytes as the request body, then sets the alt text and caption in a second
// request whose outcome is ignored. An unreadable file, a refusal or a reply lacking the id or the
// address is an error, and publish stops on it.
AppResult<Uploaded> upload_image(const Site& site, const website::PictureNode& picture, const Timeouts& t) {
    auto bytes = clipwren::files::read_bytes(picture.file);
    if (!bytes.ok()) return AppError::from_file_error(bytes.error());

    auto r = creating(request(site, http::Method::post, "media", t));
    r.headers.push_back({"Content-Disposition", "attachment; filename=\"" + upload_name(picture.src) + "\""});
    r.headers.push_back({"Content-Type", "image/jpeg"});
    r.body = std::move(bytes).value();
    auto reply = http::send(r);
    if (!reply.ok()) return unreachable(site, r, reply.error());
    if (!is_2xx(reply->status)) return refused(site, r, *reply);
    json body = parse_or_null(reply->body);
    auto id = integer_member(body, "id");
    if (!id) return AppError::internal("WordPress did not return an image id");
    // `body` is known to be an object here, because integer_member found an id in it; contains and
    // the lookup by key rely on that.
    if (!body.contains("source_url") || !body["source_url"].is_string())
        return AppError::internal("WordPress did not return an image address");

    // The alt text and caption are a courtesy: the site may refuse them.
    (void)http::send(json_request(site, "media/" + std::to_string(*id),
                                  {{"alt_text", html::escape(picture.alt)}, {"caption", html::escape(picture.caption)}}, t));
    return Uploaded{*id, body["source_url"].get<std::string>()};
}

// Creates the tag without searching for it first and lets the site's refusal reveal an existing
// one. No id means the keyword is left out; it does not stop the publication.
std::optional<int64_t> tag_id(const Site& site, const std::string& keyword, const Timeouts& t) {
    // Sent escaped like every text the site keeps: the name then is text on the site.
    auto reply = http::send(creating(json_request(site, "tags", {{"name", html::escape(keyword)}}, t)));
    if (!reply.ok()) return std::nullopt;
    json body = parse_or_null(reply->body);
    // The body decides, not the HTTP status: a new tag has a top-level "id", while a reply such as
    // {"code":"term_exists","data":{"term_id":7}} has none and yields 7 below.
    if (auto id = integer_member(body, "id")) return id;
    // An existing tag's name is refused with that tag's id beside the error.
    if (body.is_object() && body.contains("data")) return integer_member(body["data"], "term_id");
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json PublishResult::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["link"] = link;
    j["edit_link"] = edit_link;
    j["status"] = status;
    j["images_uploaded"] = images_uploaded;
    j["found"] = found;
    return j;
}

std::string host_of(std::string_view url) {
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // An IPv6 host contains colons itself, so it has to be taken from its brackets before the port
    // is cut at the first colon.
    if (starts_with(rest, "[")) {
        auto close = rest.find(']');
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

bool is_local_host(std::string_view host) {
    const std::string h = text::lower_ascii(host);
    if (h == "localhost" || h == "::1") return true;
    if (ends_with(h, ".local") || ends_with(h, ".test")) return true;
    // A dotted IPv4 address whose first number is 127.
    int parts = 0;
    std::string_view rest = h;
    std::string first;
    while (true) {
        auto dot = rest.find('.');
        std::string_view piece = rest.substr(0, dot);
        // At most three characters, all digits, keeps std::stoi within its range and free of
        // exceptions. An empty piece also rejects an empty host and "127..1".
        if (piece.empty() || piece.size() > 3) return false;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
        }
        if (std::stoi(std::string(piece)) > 255) return false;
        if (parts == 0) first = std::string(piece);
        ++parts;
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return parts == 4 && std::stoi(first) == 127;
}

AppResult<std::string> normalize_base_url(std::string_view typed) {
    std::string s = links::lower_scheme(unicode::trim(typed));
    while (!s.empty() && s.back() == '/') s.pop_back();
    while (ends_with(s, "/wp-admin")) s.resize(s.size() - 9);
    while (ends_with(s, "/wp-json")) s.resize(s.size() - 8);
    if (s.empty()) return AppError::invalid_input(std::string(kExampleMessage));
    // Stored, shown and put into every request line: one line of text.
    if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        return AppError::invalid_input("Enter the site address on one line, without line breaks.");
    }
    // A login in the address would be stored and shown in the clear.
    if (links::split_login(s)) {
        return AppError::invalid_input(
            "Do not put a username or password in the address. Enter them as the username and application password instead.");
    }
    // A blank, an invisible or an escaped control character in the host would be sent or shown as one.
    if (s.find("://") != std::string::npos && !links::plain_host(s)) {
        return AppError::invalid_input(std::string(kHostMessage));
    }
    if (links::foreign_character(s)) return AppError::invalid_input(std::string(kInvisibleMessage));
    if (starts_with(s, "http://")) {
        if (!is_local_host(host_of(s))) return AppError::invalid_input(std::string(kPlainHttpMessage));
    } else if (!starts_with(s, "https://")) {
        return AppError::invalid_input(std::string(kExampleMessage));
    }
    // The REST paths are added to the address: a query or fragment would swallow them.
    if (links::has_query_or_fragment(s)) {
        return AppError::invalid_input("Enter the site address without a ? or # part, for example https://myblog.example.com.");
    }
    return s;
}

// WordPress shows application passwords in groups divided by blanks and they are often pasted that
// way; "abcd efgh" is sent as "abcdefgh". Base64 hides nothing, which is why plain http is limited
// to local hosts.
std::string auth(const Site& site) {
    std::string password;
    for (char c : site.app_password) {
        if (c != ' ') password += c;
    }
    return "Basic " + base64::encode(site.username + ":" + password);
}

// Picks the sentence from the most specific cause to the least: the site's own refusal, the login,
// the user's role, a missing REST API, the site's message, the bare status. An error code counts
// even with an unexpected status: "incorrect_password" with 500 still gets the login sentence. The
// quoted message is not cleaned here; refused does that.
AppError explain(long status, std::string_view body) {
    json v = parse_or_null(body);
    const std::string code = string_member(v, "code");
    const std::string message = string_member(v, "message");
    // A refusal of the site's own making (a plugin that switched the REST API
    // off, say) is told in the site's words: no login or role would change it.
    const bool ours = code.empty() || code == "invalid_username" || code == "incorrect_password" ||
                      code == "rest_not_logged_in" || code == "rest_no_route" || code == "rest_forbidden" ||
                      code.starts_with("rest_cannot");
    // A 403 with a code outside the list above is quoted, while "rest_cannot_edit" goes on to the
    // sentence about the user's role. Without a message there is nothing to quote, so the status
    // decides.
    if ((status == 401 || status == 403) && !ours && !message.empty()) {
        return AppError::invalid_input("WordPress said: " + std::string(unicode::take_chars(message, 200)));
    }
    if (status == 401 || code == "invalid_username" || code == "incorrect_password") {
        return AppError::invalid_input(
            "WordPress did not accept the username or application password. Create an application password under "
            "Users → Profile and paste it here.");
    }
    if (status == 403 || code == "rest_cannot_create" || code == "rest_cannot_upload") {
        return AppError::invalid_input(
            "This WordPress user is not allowed to publish. Use an Author, Editor or Administrator account.");
    }
    if (status == 404 || code == "rest_no_route") {
        return AppError::invalid_input(
            "The WordPress REST API was not found at this address. Check the site address, and that pretty "
            "permalinks are enabled.");
    }
    if (!message.empty()) {
        return AppError::invalid_input("WordPress said: " + std::string(unicode::take_chars(message, 200)));
    }
    auto phrase = http::reason_phrase(status);
    return AppError::invalid_input("WordPress returned an error (" + std::to_string(status) + " " +
                                   (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase)) +
                                   ").");
}

// Asks for the current user, which WordPress answers only for a valid login, so nothing is changed
// on the site. The result is the user's display name, or the username as entered when the reply
// has no name.
AppResult<std::string> test(const Site& site, const Timeouts& timeouts) {
    const auto r = request(site, http::Method::get, "users/me?context=edit", timeouts);
    auto reply = http::send(r);
    if (!reply.ok()) return unreachable(site, r, reply.error());
    if (!is_2xx(reply->status)) return refused(site, r, *reply);
    json body = parse_or_null(reply->body);
    // The site's words, shown to the user: without the login in use.
    if (body.is_object() && body.contains("name") && body["name"].is_string())
        return shown::scrubbed(body["name"].get<std::string>(), in_use(site, r));
    return site.username;
}

// For 0 this is "1970-01-01T00:00:00". find_post and update_post compare it letter by letter with
// the site's date_gmt, so the format must stay the one WordPress sends.
std::string date_gmt(int64_t unix_secs) {
    std::string t = website::iso_utc(unix_secs);
    t.pop_back();  // WordPress reads a date without a zone letter as UTC in date_gmt
    return t;
}

AppResult<Account> account(const Site& site, const Timeouts& timeouts) {
    const auto r = request(site, http::Method::get, "users/me?context=edit", timeouts);
    auto reply = http::send(r);
    if (!reply.ok()) return unreachable(site, r, reply.error());
    if (!is_2xx(reply->status)) return refused(site, r, *reply);
    json body = parse_or_null(reply->body);
    auto id = integer_member(body, "id");
    if (!id) return AppError::invalid_input("The site did not say which user this login belongs to.");
    Account a;
    a.id = *id;
    // WordPress lists capabilities only with context=edit. When the entry is missing or not a
    // boolean, the right to post unfiltered HTML counts as not given.
    if (auto caps = body.find("capabilities"); caps != body.end() && caps->is_object()) {
        auto raw = caps->find("unfiltered_html");
        a.unfiltered_html = raw != caps->end() && raw->is_boolean() && raw->get<bool>();
    }
    return a;
}

// Hashes what html::visible_letters leaves of both texts, so changes to the markup it drops do not
// alter the result. publish computes it from what it sends and find_post from what the site
// stored, so both must keep using this function. The result is 64 hex digits.
std::string identity(int64_t author, std::string_view title_html, std::string_view content_html) {
    const std::string title = html::visible_letters(title_html);
    const std::string content = html::visible_letters(content_html);
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    // The title's length marks where the title ends: "ab" with "c" and "a" with "bc" join to the
    // same text, but their heads say 2 and 1. Changing this layout would stop earlier identities
    // from matching.
    const std::string head = std::to_string(author) + "\n" + std::to_string(title.size()) + "\n";
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(head.data()), head.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(title.data()), title.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    return sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
}

namespace {

// Without a status WordPress lists published posts only, and a scheduled post or a draft would not
// be found.
constexpr std::string_view kEveryStatus = "status=future,publish,draft,pending,private";

}  // namespace

// WordPress ids rise, so a post created after this call has a larger id than the one returned. A
// failed request is an error and never 0, which would claim that the author has no posts.
AppResult<int64_t> newest_post_id(const Site& site, int64_t author, const Timeouts& timeouts) {
    const auto r = request(site, http::Method::get,
                           "posts?" + std::string(kEveryStatus) + "&context=edit&author=" + std::to_string(author) +
                               "&orderby=id&order=desc&per_page=1",
                           timeouts);
    auto reply = http::send(r);
    if (!reply.ok()) return unreachable(site, r, reply.error());
    if (!is_2xx(reply->status)) return refused(site, r, *reply);
    json posts = parse_or_null(reply->body);
    if (!posts.is_array()) return AppError::invalid_input("The site did not answer with its posts.");
    // 0 lies below every WordPress post id, so with this floor find_post passes over none of the
    // author's posts.
    if (posts.empty()) return int64_t{0};
    auto id = integer_member(posts[0], "id");
    if (!id) return AppError::invalid_input("The site did not answer with its posts.");
    return *id;
}

// The order matters: the content needs the addresses of the uploaded pictures, and the post needs
// the content and the tag ids. An error before the post is sent ends the run without a post, while
// pictures and tags already made stay on the site.
AppResult<PublishResult> publish(const PublishInput& in, const Timeouts& timeouts) {
    // Asked first, so that a post whose answer never comes can be told apart.
    CW_TRY_ASSIGN(const Account me, account(in.site, timeouts));
    std::map<std::string, Uploaded, std::less<>> uploaded;
    std::optional<int64_t> featured;
    if (in.doc != nullptr) {
        // Read and sent one at a time, in document order.
        for (const auto& picture : website::picture_nodes(*in.doc, in.project_dir)) {
            CW_TRY_ASSIGN(auto up, upload_image(in.site, picture, timeouts));
            // The first picture in document order becomes the featured image. Its id is read
            // before `up` is moved into the map.
            if (!featured) featured = up.id;
            uploaded.emplace(picture.src, std::move(up));
        }
    }

    std::string content;
    if (in.render) {
        // The renderer asks for each picture by its `src` as written in the document; none means
        // that it was not uploaded. The map's std::less<> lets it be searched with a string_view
        // directly.
        content = in.render([&](std::string_view src) -> std::optional<std::string> {
            auto it = uploaded.find(src);
            if (it == uploaded.end()) return std::nullopt;
            return it->second.source_url;
        });
    }

    json tags = json::array();
    // Only the first five keywords are tried, and one that fails is not replaced: with seven
    // keywords and the second failing, four tags are sent.
    for (std::size_t i = 0; i < in.seo.keywords.size() && i < 5; ++i) {
        if (auto id = tag_id(in.site, in.seo.keywords[i], timeouts)) tags.push_back(*id);
    }

    // A given time overrides the requested status, as WordPress schedules a post through "future"
    // together with its date.
    const std::string status = in.time ? "future" : in.status;
    // WordPress keeps an administrator's title, excerpt and captions as HTML:
    // sent escaped, they stay text; the content is the program's own HTML.
    json post = {{"title", html::escape(in.title)},
                 {"content", content},
                 {"status", status},
                 {"excerpt", html::escape(in.seo.meta_description)},
                 {"tags", tags}};
    // Date, slug and featured image are sent only when set. Without a slug WordPress makes one
    // from the title.
    if (in.time) post["date_gmt"] = date_gmt(*in.time);
    if (!in.seo.slug.empty()) post["slug"] = in.seo.slug;
    if (featured) post["featured_media"] = *featured;

    // The floor is read as late as possible, right before the post, so fewer older posts lie above
    // it. The callback runs before the request, so the caller can store the values while no post
    // exists yet; an error from it prevents the post. The title is hashed as sent, in escaped
    // form.
    if (in.on_sending) {
        CW_TRY_ASSIGN(const int64_t floor, newest_post_id(in.site, me.id, timeouts));
        CW_TRY(in.on_sending(Sending{me.id, floor, identity(me.id, post["title"].get<std::string>(), content),
                                     static_cast<uint32_t>(uploaded.size())}));
    }
    const auto r = creating(json_request(in.site, "posts", post, timeouts));
    auto reply = http::send(r);
    // Runs before the reply is judged, so the caller also hears of refusals; 0 stands for no reply
    // at all.
    if (in.on_post_sent) in.on_post_sent(reply.ok() ? reply->status : 0);
    if (!reply.ok()) return unreachable(in.site, r, reply.error());
    if (!is_2xx(reply->status)) return refused(in.site, r, *reply);
    json body = parse_or_null(reply->body);
    // A reply without the post's id cannot be followed up or edited: the
    // post may not exist at all, so this is not reported as published.
    auto id = integer_member(body, "id");
    if (!id) return AppError::internal("WordPress did not return a post id");

    PublishResult result;
    result.id = *id;
    result.link = string_member(body, "link");
    result.edit_link = edit_link(in.site, *id);
    // The site may settle on another status than requested, for example "publish" for a scheduled
    // time that has already passed, so its answer goes before the requested one.
    result.status = body.is_object() && body.contains("status") && body["status"].is_string()
                        ? body["status"].get<std::string>()
                        : status;
    result.images_uploaded = static_cast<uint32_t>(uploaded.size());
    if (in.on_created) in.on_created(result);
    return result;
}

std::string edit_link(const Site& site, int64_t post_id) {
    return site.base_url + "/wp-admin/post.php?post=" + std::to_string(post_id) + "&action=edit";
}

// Looks for the post of an earlier try whose answer was lost. An empty result means the search
// found no such post; an error means the site could not be asked. Posts listed in `taken` are
// never returned, so two tries with the same text can be matched to two different posts.
AppResult<std::optional<FoundPost>> find_post(const Site& site, const Wanted& wanted,
                                              const std::vector<int64_t>& taken, const Timeouts& timeouts) {
    CW_TRY_ASSIGN(const Account me, account(site, timeouts));
    // Another account's posts were never this try's.
    if (me.id != wanted.author) return std::optional<FoundPost>();
    const std::string date = wanted.time ? date_gmt(*wanted.time) : std::string();
    constexpr int kPerPage = 100;
    // Newest first: the pages end where the posts from before the try begin.
    for (int page = 1; page <= 20; ++page) {
        const auto r = request(site, http::Method::get,
                               "posts?" + std::string(kEveryStatus) + "&context=edit&author=" +
                                   std::to_string(me.id) + "&orderby=id&order=desc&per_page=" +
                                   std::to_string(kPerPage) + "&page=" + std::to_string(page),
                               timeouts);
        auto reply = http::send(r);
        if (!reply.ok()) return unreachable(site, r, reply.error());
        // A page past the last one is refused with 400.
        if (reply->status == 400 && page > 1) break;
        if (!is_2xx(reply->status)) return refused(site, r, *reply);
        json posts = parse_or_null(reply->body);
        if (!posts.is_array()) return AppError::invalid_input("The site did not answer with its posts.");
        bool older = false;
        for (const auto& p : posts) {
            const auto id = integer_member(p, "id");
            if (!p.is_object() || !id) continue;
            // With floor 40 and the ids 43, 42, 39, the first two are compared and 39 marks the
            // end: this page is finished, but no further one is requested.
            if (*id <= wanted.floor) {
                older = true;
                continue;
            }
            if (integer_member(p, "author") != me.id) continue;
            const std::string status = string_member(p, "status");
            // A scheduled post may have gone live since the try, so "publish" is accepted beside
            // "future", and the exact date ties it to the try. Without a time the status must be
            // the requested one.
            if (wanted.time) {
                if (string_member(p, "date_gmt") != date || (status != "future" && status != "publish")) continue;
            } else if (status != wanted.status) {
                continue;
            }
            const auto t = p.find("title");
            const auto c = p.find("content");
            if (t == p.end() || c == p.end()) continue;
            // "raw" is the stored text before WordPress renders it and comes only with
            // context=edit. A missing one reads as "" and so gives another identity.
            if (identity(me.id, string_member(*t, "raw"), string_member(*c, "raw")) != wanted.identity) continue;
            if (std::find(taken.begin(), taken.end(), *id) == taken.end())
                return std::optional<FoundPost>(FoundPost{*id, status, string_member(p, "link")});
        }
        // A page with fewer than 100 posts is the last one. After a full page another must be
        // requested, and when none is left the 400 above ends the loop.
        if (older || posts.size() < static_cast<std::size_t>(kPerPage)) break;
    }
    return std::optional<FoundPost>();
}

// Sets the status and, when given, the time of an existing post. For a scheduled post the caller
// has to pass "future" as the status itself, since it is not derived from the time as in publish.
AppResult<void> update_post(const Site& site, int64_t post_id, std::string_view status, std::optional<int64_t> time,
                            const Timeouts& timeouts) {
    json body = {{"status", status}};
    if (time) body["date_gmt"] = date_gmt(*time);
    const auto r = json_request(site, "posts/" + std::to_string(post_id), body, timeouts);
    auto reply = http::send(r);
    if (!reply.ok()) return unreachable(site, r, reply.error());
    // Handled before refused, whose sentence for 404 would blame the site address although only
    // this post is gone.
    if (reply->status == 404) return AppError::not_found("That post no longer exists on the site.");
    if (!is_2xx(reply->status)) return refused(site, r, *reply);
    // Believed only from the post itself: a page from a cache or a plugin
    // answering 200 changed nothing.
    const json post = parse_or_null(reply->body);
    // Id, status and, if one was sent, the date must all match. A missing id is an empty optional,
    // which equals no number, so an HTML page fails here.
    const bool same = integer_member(post, "id") == post_id && string_member(post, "status") == status &&
                      (!time || string_member(post, "date_gmt") == date_gmt(*time));
    if (!same) {
        return AppError::invalid_state(
            "Your site did not confirm the change: its answer was not the post with the new " +
            std::string(time ? "time" : "status") +
            ", so the post on your site stays as it was. Check the post in the WordPress administration, then try "
            "again.");
    }
    return ok_v;
}

// Keeps apart a post that is gone (404), one this login may not see (401 or 403) and a failed
// request, which says nothing about the post and is returned as an error.
PostStatus post_status(const Site& site, int64_t post_id, const Timeouts& timeouts) {
    const auto r = request(site, http::Method::get, "posts/" + std::to_string(post_id) + "?context=edit", timeouts);
    auto reply = http::send(r);
    if (!reply.ok()) return unreachable(site, r, reply.error());
    if (reply->status == 404) return PostGone{};
    if (reply->status == 401 || reply->status == 403) {
        // The site's own reason is passed on, cut to 200 characters; a body without a message gets
        // a fixed text instead.
        const std::string said = string_member(parse_or_null(reply->body), "message");
        if (said.empty()) return PostHidden{"your site refused this login"};
        return PostHidden{secrets::scrub("your site said: " + std::string(unicode::take_chars(said, 200)), in_use(site, r))};
    }
    if (!is_2xx(reply->status)) return refused(site, r, *reply);
    json body = parse_or_null(reply->body);
    // A reply that is not a post (an HTML page from a cache or a proxy) says
    // nothing about the post: it must not count as a status change.
    if (!body.is_object()) return AppError::invalid_input("The site did not answer with the post.");
    return PostState{string_member(body, "status"), string_member(body, "link")};
}

}  // namespace clipwren::exports::wordpress
