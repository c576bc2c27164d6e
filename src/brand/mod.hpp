#pragma once
// Brand voices: how the user's brand writes, the prompt block made from a
// voice, its never-use list, and their storage under "brand_voices".
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/json.hpp"

namespace clipwren::db { class Db; }

namespace clipwren::brand {

struct BrandVoice {
    std::string id;
    std::string name;
    std::string about;
    std::vector<std::string> tone;
    std::string perspective;  // "we", "you", "i" or empty
    std::string use_words;
    std::string avoid_words;
    std::string sample;

    // Trimmed and cut to the limits; refused when unnamed or undescribed.
    AppResult<BrandVoice> cleaned() const;
    // The block of prompt text that asks a model to write in this voice.
    std::string render() const;
    // The never-use list.
    std::vector<std::string> avoided() const;

    nlohmann::ordered_json to_json() const;
    bool operator==(const BrandVoice&) const = default;
};

struct BrandVoices {
    std::vector<BrandVoice> voices;
    std::optional<std::string> default_id;

    nlohmann::ordered_json to_json() const;
    // Compact stored form.
    std::string to_text() const;
    static json::JsonResult<BrandVoices> from_text(std::string_view text);
    bool operator==(const BrandVoices&) const = default;
};

json::JsonResult<BrandVoice> read_voice(const json::Reader& r, const json::Value& v);
json::JsonResult<BrandVoices> read_voices(const json::Reader& r, const json::Value& v);

// Items of a list written one per line or separated by commas or semicolons.
std::vector<std::string> split_list(std::string_view text);
// The entries of the list, as written there, that occur in the text as whole
// words or phrases (case ignored).
std::vector<std::string> avoided_in(const std::vector<std::string>& never_use, std::string_view text);
// The instruction to rewrite without the entries found, or none.
std::optional<std::string> avoid_reason(const std::vector<std::string>& never_use, std::string_view text);

// --- storage ------------------------------------------------------------------
// The stored voices; an unreadable stored value reads as no voices (logged).
AppResult<BrandVoices> load(const db::Db& db);
AppResult<void> store(const db::Db& db, const BrandVoices& voices);
// The changing operations refuse to start from a stored value that cannot be
// read, so that it is never silently replaced by an empty list.
AppResult<BrandVoices> save(const db::Db& db, BrandVoice voice);
AppResult<BrandVoices> remove(const db::Db& db, std::string_view id);
AppResult<BrandVoices> set_default(const db::Db& db, const std::optional<std::string>& id);


}  // namespace clipwren::brand
