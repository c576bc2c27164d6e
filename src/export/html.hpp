#pragma once
// The editor document (TipTap JSON) as an HTML fragment or as Markdown: what
// the user copies, what the Markdown export writes and what publishing sends.
// Pure functions: any missing part or unexpected JSON type reads as empty and
// unknown nodes are left out, so they never fail.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace clipwren::exports::html {

// Called once for every top-level picture block, in document order, with the
// node's `src` (empty when it is not a string). The address to write, or none
// to leave the whole picture block out. May keep state between calls.
using ImageSrc = std::function<std::optional<std::string>(std::string_view src)>;

struct Options {
    // false leaves out level-1 headings (callers that send the title apart).
    bool keep_h1 = true;
    ImageSrc image_src;
};

// The document as an HTML fragment: blocks joined by one line feed, no
// wrapper, no trailing line feed.
std::string to_html(const nlohmann::json& doc, const Options& options);
// The document as Markdown: blocks joined by an empty line, no front matter,
// no trailing line feed.
std::string to_markdown(const nlohmann::json& doc, const Options& options);

// & < > the double quote and the square brackets as references; the
// apostrophe stays. For text and attribute values alike.
std::string escape(std::string_view text);
// Text between tags: escape(), and the colon of every "://" as a reference,
// so that no address in the text becomes an embed where HTML is filtered.
std::string escape_text(std::string_view text);
// What a reader sees of an HTML text, as its letters and digits only:
// markup (tags, comments) dropped, character references decoded, everything
// else (spaces, punctuation, symbols) left out. Two texts a site's filter
// wrote differently (references, quoting, link schemes) read the same.
std::string visible_letters(std::string_view html);
// An array of inline nodes as HTML or as Markdown, text escaped for each.
std::string inline_html(const nlohmann::json& nodes);
std::string inline_md(const nlohmann::json& nodes);

// Text that renders as itself in Markdown: & < > | ~ as entities, the
// characters of emphasis, code, links, headings and escapes behind a
// backslash, line breaks as line feeds. guard_line_starts() must follow
// once the text is put together, so that no line begins a block.
std::string escape_md(std::string_view text);
// Markdown whose lines can begin no list, setext heading or indented code
// and end no paragraph: leading blanks as entities, an empty line as one
// blank entity, a leading - + = and the mark after a leading number escaped.
std::string guard_line_starts(std::string_view md);
// An address as a Markdown link destination: blanks, controls, ( ) < > and
// the backslash percent-encoded, so that it cannot close the link.
std::string md_destination(std::string_view address);

// The heading level of a heading node's attributes: 0 reads as 1, above
// `max_level` as `max_level`, anything but a non-negative integer as 2.
int heading_level(const nlohmann::json& node, int max_level = 6);

}  // namespace clipwren::exports::html
