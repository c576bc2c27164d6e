#include "export/files.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "db/articles.hpp"
#include "export/html.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/image_type.hpp"
#include "util/shown.hpp"
#include "writing/article.hpp"

namespace clipwren::exports::files {

std::string file_slug(std::string_view raw) {
    // Controls, escapes, bidi and other invisible characters would make a
    // name that shows as another one, or not at all.
    std::string visible;
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t start = i;
        const char32_t c = unicode::next(raw, i);
        if (c != ' ' && (unicode::is_invisible_or_space(c) || c == 0xFFFD)) continue;
        visible.append(raw.substr(start, i - start));
    }
    // Spaces at either end make a name that shows as another one, or as none.
    const std::string_view stored = text::trim_ascii(visible);
    // A NUL is dropped above as a control, but a name that held one is refused whole.
    bool refused = raw.find('\0') != std::string_view::npos || stored.empty() || stored.front() == '.' ||
                   stored.find('/') != std::string_view::npos || stored.find('\\') != std::string_view::npos ||
                   stored.find("..") != std::string_view::npos;
    if (refused) return "article";
    // Whole characters up to the cap, so that the names built on it fit the system's limit.
    std::size_t end = 0;
    for (std::size_t i = 0; i < stored.size();) {
        unicode::next(stored, i);
        if (i > kMaxSlugBytes) break;
        end = i;
    }
    return std::string(stored.substr(0, end));
}

std::string picture_slug(std::string_view stored) {
    const std::string slug = file_slug(stored);
    stored = slug;
    std::string out;
    for (std::size_t i = 0; i < stored.size();) {
        char32_t c = unicode::next(stored, i);
        if (c == '-' || unicode::is_alnum(c)) unicode::append(out, c);
    }
    return out.empty() ? std::string("article") : out;
}

std::string quote(std::string_view value) {
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t start = i;
        const char32_t c = unicode::next(value, i);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += '\t'; continue;
            // U+0085, U+2028 and U+2029 end a line in YAML as well.
            case 0x85: out += "\\N"; continue;
            case 0x2028: out += "\\L"; continue;
            case 0x2029: out += "\\P"; continue;
            default: break;
        }
        // What YAML does not allow in a document (controls, C1 controls, the
        // byte order mark, non-characters) and bytes that are not UTF-8
        // (read as U+FFFD) as escapes.
        const bool raw_ok = c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F) && c != 0xFEFF && c != 0xFFFE &&
                            c != 0xFFFF && !(c == 0xFFFD && value.substr(start, i - start) != "\xEF\xBF\xBD");
        if (raw_ok) {
            out.append(value.substr(start, i - start));
            continue;
        }
        char buf[16];
        if (c <= 0xFF) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
        }
        out += buf;
    }
    return out + "\"";
}

std::string copy_html(const nlohmann::json& doc, const std::filesystem::path& project_dir, bool embed_images) {
    html::Options o;
    o.keep_h1 = true;
    if (embed_images) {
        o.image_src = [&](std::string_view src) -> std::optional<std::string> {
            auto bytes = website::read_frame(project_dir, src);
            if (!bytes) return std::nullopt;
            // Labelled by what the bytes are; anything but JPEG or PNG is left out.
            auto type = image_type::media_type(image_type::sniff(*bytes));
            if (!type) return std::nullopt;
            return "data:" + std::string(*type) + ";base64," + base64::encode(*bytes);
        };
    } else {
        // By the names the picture exports give the files (a PNG as .png).
        o.image_src = website::names_of(website::collect_images(doc, project_dir));
    }
    return html::to_html(doc, o);
}

MarkdownFiles markdown_files(const nlohmann::json& doc, const db::ArticleRecord& record, const writing::article::Seo& seo,
                             const std::filesystem::path& project_dir, std::int64_t now) {
    MarkdownFiles out;
    out.slug = file_slug(seo.slug);
    out.images = website::collect_images(doc, project_dir);
    auto written = website::names_of(out.images);  // the names the files are written under
    html::Options o;
    o.keep_h1 = false;
    o.image_src = [&](std::string_view src) {
        return std::optional<std::string>("/images/" + out.slug + "/" + written(src).value_or(""));
    };
    std::string body = html::to_markdown(doc, o);
    std::string keywords;
    for (std::size_t i = 0; i < seo.keywords.size(); ++i) {
        if (i > 0) keywords += ", ";
        keywords += quote(shown::title(seo.keywords[i]));
    }
    out.markdown = "---\ntitle: " + quote(shown::title(record.title)) + "\ndescription: " + quote(shown::message(seo.meta_description)) +
                   "\nslug: " + quote(out.slug) + "\ndate: " + website::iso_utc(now).substr(0, 10) +
                   "\nlanguage: " + quote(record.language) + "\nkeywords: [" + keywords + "]\ndraft: false\n---\n\n" +
                   body + "\n";
    return out;
}

std::string picture_file_name(std::string_view slug, std::size_t number, std::string_view name) {
    auto dot = name.rfind('.');
    std::string ext = dot == std::string_view::npos || dot == 0 ? std::string("jpg") : std::string(name.substr(dot + 1));
    char num[32];
    std::snprintf(num, sizeof num, "%02zu", number);
    return std::string(slug) + "-" + num + "." + ext;
}

}  // namespace clipwren::exports::files
