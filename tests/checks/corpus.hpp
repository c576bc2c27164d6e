#pragma once
// The readers of the real text the corpus tests hold the rules to: the
// fortune collections, the programs' translated messages and Debian's
// translated documentation that scripts/install-deps installs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::pipeline::checks::corpus_tests {

// Well-formed UTF-8.
bool utf8(std::string_view s);
// One fortune's prose per paragraph.
std::vector<std::string> paragraphs(const std::filesystem::path& file);
// Text a writer would print as it stands.
bool clean(std::string_view t, std::string_view language);
// The running prose of a message catalogue (a gettext .mo file).
std::vector<std::string> message_paragraphs(const std::filesystem::path& file);
// The body paragraphs of man pages, rendered in one groff run, as many of
// them as fit in `budget` bytes of source; what went wrong is added to `trouble`.
std::vector<std::string> rendered_man_pages(const std::vector<std::filesystem::path>& pages, std::size_t budget,
                                            const std::filesystem::path& work, std::string& trouble);
// The text of each <p> element of HTML made from DocBook.
std::vector<std::string> html_paragraphs(std::string_view html);

}  // namespace clipwren::pipeline::checks::corpus_tests
