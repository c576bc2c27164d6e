// Job creation: the request is checked in a fixed order before anything is
// stored, and the chosen brand voice is copied into the job.
#include <nlohmann/json.hpp>

#include "ai/config.hpp"
#include "ai/service.hpp"
#include "brand/mod.hpp"
#include "util/unicode.hpp"
#include "commands/mod.hpp"
#include "jobs/model.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"

namespace clipwren::commands {

namespace {

using jobs::model::HideFaces;
using jobs::model::NewJob;

bool is_link(std::string_view source) {
    std::string s(unicode::trim(source).substr(0, 8));
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

// Both voice fields are cleared first, so the job can only carry what is read from the settings
// here. Without a chosen id the job simply has no voice.
AppResult<void> snapshot_brand_voice(const db::Db& db, jobs::model::JobOptions& options) {
    options.brand_voice.reset();
    options.brand_voice_avoid.clear();
    if (!options.brand_voice_id) return ok_v;
    CW_TRY_ASSIGN(auto text, db.get_setting("brand_voices"));
    brand::BrandVoices voices;
    if (text) {
        auto read = brand::BrandVoices::from_text(*text);
        if (read.ok()) {
            voices = std::move(read).value();
        } else {
            // An unreadable setting is logged and leaves the list empty, so the search below ends
            // in the not-found error.
            ai::config::log_unreadable("brand_voices", read.error());
        }
    }
    for (const auto& v : voices.voices) {
        if (v.id == *options.brand_voice_id) {
            options.brand_voice = v.render();
            options.brand_voice_avoid = v.avoided();
            return ok_v;
        }
    }
    return AppError::not_found("That brand voice no longer exists.");
}

AppResult<jobs::model::Job> create(const AppState& state, NewJob request) {
    if (!state.queue || !state.router) return AppError::internal("the program is still starting");
    auto& options = request.options;
    const bool link = is_link(request.source);
    // An unset answer is refused separately from "no", because the checks below read the value.
    if (!options.own_video) return AppError::invalid_input("Say whether this is your own video first.");
    if (!link && !*options.own_video) {
        return AppError::invalid_input(
            "An imported file has to be your own video. For someone else's video, use its link.");
    }
    // An imported file has passed the ownership check above, so the last condition only matters
    // for links: with hide_faces on and own_video false, a link still gives false.
    const bool vision = (options.hide_faces != HideFaces::off || options.screenshot_prompt.has_value()) &&
                        !options.ai_images && (!link || *options.own_video);
    CW_TRY(ai::service::preflight(state.data_dir, *state.router, options.ai_mode, vision));
    CW_TRY(snapshot_brand_voice(state.queue->db(), options));
    // options refers into request, so the voice has to be copied in before the move.
    return state.queue->create(std::move(request));
}

}  // namespace

Reply create_job(const AppState& state, const nlohmann::json& args) {
    auto input = arg_record<NewJob>(args, "create_job", "input", jobs::model::read_new_job);
    if (!input.ok()) return input.error();
    auto job = create(state, std::move(input).value());
    if (!job.ok()) return Reply::failure(job.error());
    return Reply{Reply::Kind::ok, jobs::model::to_text(job.value())};
}

}  // namespace clipwren::commands
