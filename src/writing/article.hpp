#pragma once
// The structured article stored as article.json: the parts that exports and
// publishing read (its SEO fields and its FAQ).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace clipwren::writing::article {

struct Seo {
    std::string meta_title;
    std::string meta_description;
    // Written as lower-case letters and digits joined by "-".
    std::string slug;
    std::vector<std::string> keywords;
};

struct FaqItem {
    std::string question;
    std::string answer;
};

struct Article {
    // None for articles written before it existed.
    std::optional<Seo> seo;
    std::vector<FaqItem> faq;
};

// The article from the text of article.json; the parser's text on failure.
Result<Article, std::string> parse(std::string_view json_text);

}  // namespace clipwren::writing::article
