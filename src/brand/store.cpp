// Brand voices stored as one record under the setting "brand_voices".
#include <nlohmann/json.hpp>

#include "ai/config.hpp"
#include "brand/mod.hpp"
#include "util/unicode.hpp"
#include "db/mod.hpp"
#include "util/ids.hpp"

namespace clipwren::brand {

namespace {

constexpr std::string_view kKey = "brand_voices";

// A setting that was not yet written is a normal start with no voices. Only unreadable text
// differs from load(): the error returned here stops the caller before it reaches store().
AppResult<BrandVoices> load_for_change(const db::Db& db) {
    CW_TRY_ASSIGN(auto text, db.get_setting(kKey));
    if (!text) return BrandVoices{};
    auto v = BrandVoices::from_text(*text);
    if (!v.ok()) return ai::config::unreadable_setting(kKey, "brand voices", v.error());
    return std::move(v).value();
}

}  // namespace

AppResult<BrandVoices> load(const db::Db& db) {
    CW_TRY_ASSIGN(auto text, db.get_setting(kKey));
    if (!text) return BrandVoices{};
    auto v = BrandVoices::from_text(*text);
    if (!v.ok()) {
        ai::config::log_unreadable(kKey, v.error());
        return BrandVoices{};
    }
    return std::move(v).value();
}

AppResult<void> store(const db::Db& db, const BrandVoices& voices) { return db.set_setting(kKey, voices.to_text()); }

AppResult<BrandVoices> save(const db::Db& db, BrandVoice voice) {
    // Cleaning comes before any database access, so a refused voice leaves the stored list
    // untouched.
    CW_TRY_ASSIGN(BrandVoice v, voice.cleaned());
    CW_TRY_ASSIGN(BrandVoices all, load_for_change(db));
    // A blank id marks a new voice. An id that is given but not in the list is kept, and the voice
    // is appended under it.
    if (unicode::trim(v.id).empty()) v.id = ids::uuid_v4_simple();
    bool replaced = false;
    for (auto& existing : all.voices) {
        if (existing.id == v.id) {
            existing = v;
            replaced = true;
            break;
        }
    }
    if (!replaced) all.voices.push_back(v);
    // With no default set, the voice just saved becomes the default, so the first voice needs no
    // separate set_default call.
    if (!all.default_id) all.default_id = v.id;
    CW_TRY(store(db, all));
    return all;
}

AppResult<BrandVoices> remove(const db::Db& db, std::string_view id) {
    CW_TRY_ASSIGN(BrandVoices all, load_for_change(db));
    // An unknown id removes nothing and is not an error; the unchanged list is stored and
    // returned.
    std::erase_if(all.voices, [&](const BrandVoice& v) { return v.id == id; });
    // Runs after the erase, so front() is a voice that remains. With none left the default is
    // cleared.
    if (all.default_id && *all.default_id == id) {
        all.default_id = all.voices.empty() ? std::nullopt : std::optional<std::string>(all.voices.front().id);
    }
    CW_TRY(store(db, all));
    return all;
}

AppResult<BrandVoices> set_default(const db::Db& db, const std::optional<std::string>& id) {
    CW_TRY_ASSIGN(BrandVoices all, load_for_change(db));
    // Only an id present in the list is accepted, so the default cannot be set to a voice that
    // does not exist. No id clears it.
    if (id) {
        bool found = false;
        for (const auto& v : all.voices) found = found || v.id == *id;
        if (!found) return AppError::not_found("brand voice");
    }
    all.default_id = id;
    CW_TRY(store(db, all));
    return all;
}

}  // namespace clipwren::brand
