#include <gtest/gtest.h>

#include <map>

#include "shell/events.hpp"
#include "shell/paths.hpp"
#include "shell/updater.hpp"

using namespace clipwren::shell;

TEST(EventRegistry, TheSixJobEventsInOrder) {
    auto r = events::job_events();
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<std::string> expected = {"job-progress",       "job-stage-changed", "job-status-changed",
                                               "transcript-segment", "frame-described",   "article-section-written"};
    EXPECT_EQ(r.value().names(), expected);
    EXPECT_TRUE(r.value().contains("frame-described"));
    EXPECT_FALSE(r.value().contains("job-created"));
}

TEST(EventRegistry, ANameTwiceStopsStartUp) {
    auto r = events::registry_of({"job-progress", "job-stage-changed", "job-progress"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Another event with name job-progress is already registered!");
}

TEST(DataFolder, FromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    } cases[] = {
        {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/clipwren"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/clipwren"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/clipwren"},
        // A relative XDG_DATA_HOME is not a valid setting and is passed over.
        {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/clipwren"},
    };
    for (const auto& c : cases) {
        auto r = paths::data_dir([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), c.expected);
    }
}

TEST(Updater, OffersNoUpdate) {
    updater::Updater u{std::string(updater::kEndpoint)};
    EXPECT_EQ(u.endpoint(), "/api/updates/{{target}}/{{arch}}/{{current_version}}");
    EXPECT_FALSE(u.check().has_value());
}
