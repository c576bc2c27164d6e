#pragma once
// Short social-media posts that promote an article, written by the model in
// one call and at most one correction turn; nothing is stored.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace clipwren {
struct AppState;
}

namespace clipwren::exports::social {

enum class SocialPlatform { linkedin, facebook, instagram, x_post, x_thread };

// "linkedin", "facebook", "instagram", "x_post", "x_thread".
std::optional<SocialPlatform> platform_from_wire(std::string_view wire);
inline constexpr std::size_t kPostLimit = 280;

// The document as plain text: headings on a line of their own, paragraphs,
// list elements as "- " lines (first child only); quotes and pictures left out.
std::string plain_text(const nlohmann::json& doc);
// The text of a node's inline content, recursively.
std::string plain_text_inline(const nlohmann::json& node);

std::string system_prompt(std::string_view language, const std::optional<std::string>& brand_voice);

// The character count of the first post longer than 280 (the whole X post, or
// each post of a thread split at "\n---\n"); none when every post fits.
std::optional<std::size_t> too_long(SocialPlatform platform, std::string_view text);

// Writes the post for the job's article through the model router.
AppResult<std::string> generate(const AppState& state, const std::string& job_id, SocialPlatform platform);

}  // namespace clipwren::exports::social
