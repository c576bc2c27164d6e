#pragma once
// What the local exports write: the HTML to copy, the Markdown file with its
// front matter and pictures, and the numbered picture files. Pure: the
// commands show the dialogs and write the files.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "export/website.hpp"

namespace clipwren::db {
struct ArticleRecord;
}
namespace clipwren::writing::article {
struct Seo;
}

namespace clipwren::exports::files {

// The longest slug in file names, in bytes: "{slug}-images", "{slug}-NN.ext"
// and "{slug}.pdf" stay well inside the system's 255 bytes.
inline constexpr std::size_t kMaxSlugBytes = 200;

// The slug as a file name: the stored one cut to whole characters within
// `kMaxSlugBytes` without spaces at either end, or "article" when it is blank or could leave the folder or
// hide the file (a path separator, "..", NUL or a leading dot). Unicode letters stay.
std::string file_slug(std::string_view stored);
// The slug of the picture files: the file slug with letters (any script),
// digits and "-" only; "article" when nothing is left.
std::string picture_slug(std::string_view stored);

// A front-matter value between double quotes, with backslashes, quotes and
// line breaks escaped so that a value stays on its line.
std::string quote(std::string_view value);

// The article as HTML for the clipboard: pictures by file name (the name the
// picture exports give it), or embedded as data addresses of their own media
// type (left out when unreadable or not allowed).
std::string copy_html(const nlohmann::json& doc, const std::filesystem::path& project_dir, bool embed_images);

struct MarkdownFiles {
    std::string slug;
    std::string markdown;  // the whole .md file
    std::vector<website::ImageFile> images;  // written to images/{slug}/{name}
};

// The Markdown file and its pictures; `now` (Unix seconds) gives the date.
MarkdownFiles markdown_files(const nlohmann::json& doc, const db::ArticleRecord& record, const writing::article::Seo& seo,
                             const std::filesystem::path& project_dir, std::int64_t now);

// "{slug}-{NN}.{ext}": NN from 01, ext from the picture's name or "jpg".
std::string picture_file_name(std::string_view slug, std::size_t number, std::string_view name);

}  // namespace clipwren::exports::files
