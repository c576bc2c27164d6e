#pragma once
// The user's switch to another cloud provider: a copy of the first one in
// the AI settings, pointed at another loopback stand-in and made the default.
#include <gtest/gtest.h>

#include <string>

#include "ai/config.hpp"
#include "db/mod.hpp"
#include "support/named_model.hpp"

namespace clipwren::testing {

inline void make_default_provider(db::Db& db, const NamedModel& model, const std::string& id, const std::string& name) {
    auto settings = db.load_ai_settings().value();
    ai::config::ProviderConfig other = settings.providers.at(0);
    other.id = id;
    other.name = name;
    other.base_url = model.base();
    settings.providers.push_back(other);
    settings.default_cloud_provider = id;
    EXPECT_TRUE(db.save_ai_settings(settings).ok());
}

}  // namespace clipwren::testing
