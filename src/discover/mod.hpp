#pragma once
// Finding a video: search and own-video pages opened in the browser, and the
// classifier that tells whether a copied text is a link to one video.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::discover {

enum class SearchPlatform { youtube, vimeo, dailymotion, x, tiktok, facebook, google };
enum class OwnVideoSite { youtube, vimeo, loom };

std::optional<SearchPlatform> search_platform_from_wire(std::string_view name);
std::optional<OwnVideoSite> own_video_site_from_wire(std::string_view name);

// The search address for the query, or a message for the person.
Result<std::string, std::string> search_url(SearchPlatform platform, std::string_view query);

// The fixed page where a person downloads their own video.
std::string own_video_page(OwnVideoSite site);

// Hands an https address to the user's browser. Success means the launcher
// started; it is reaped in the background.
Result<void, std::string> open_in_browser(std::string_view url);

// The trimmed text when it is a link to a single video, else nothing.
std::optional<std::string> video_link(std::string_view text);

}  // namespace clipwren::discover
