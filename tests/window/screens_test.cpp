// Every screen but New Analysis is a script of its own that the window fetches
// from the page scheme when it is needed: each one still opens in the real shell.
#include <gtest/gtest.h>

#include "db/mod.hpp"
#include "page_driver.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

TEST(WindowScreens, EachScreenLoadsItsOwnScriptWhenOpened) {
    std::string why;
    clipwren::testing::TempDir home;
    if (!clipwren::testing::ready_for_shell(home / "cache", &why)) {
        GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    }
    const fs::path data = home / "data";
    {
        auto db = clipwren::db::Db::open(data / "clipwren.db");
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db.value().set_setting("setup_complete", "true").ok());
    }

    using clipwren::testing::when_ready;
    const std::string heading = "((text) => [...document.querySelectorAll('h1')].some((h) => h.textContent === text))";
    // A script's file name without its content hash.
    const std::string name = "((p) => new URL(p, location.href).pathname.split('/').pop().replace(/-[\\w-]{8}\\.js$/, ''))";
    // What the page's own document asks for before anything runs.
    const std::string first = R"JS(
const html = await (await fetch('/index.html')).text();
const doc = new DOMParser().parseFromString(html, 'text/html');
return JSON.stringify([...doc.querySelectorAll('script[src], link[rel="modulepreload"]')]
  .map((e) => )JS" + name + R"JS((e.getAttribute('src') ?? e.getAttribute('href'))));)JS";
    // Through the sidebar to each screen in turn.
    const std::string visit = R"JS(
const heading = )JS" + heading + R"JS(;
const seen = [];
const open = async (label, title) => {
  [...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === label).click();
  const until = Date.now() + )JS" + clipwren::testing::page_wait_limit_ms() + R"JS(;
  while (!heading(title)) {
    if (Date.now() > until) return seen.push('never (the heading, )JS" + clipwren::testing::after_wait_limit() + R"JS(): ' + title);
    await new Promise((r) => setTimeout(r, 20));
  }
  seen.push(title);
};
await open('History', 'History');
await open('Scheduled', 'Scheduled');
await open('AI Model', 'AI Model');
await open('Settings', 'Settings');
await open('New Analysis', 'Analyse a video');
return JSON.stringify(seen);)JS";
    clipwren::testing::PageDriver d({
        {"first", when_ready(heading + "('Analyse a video')", first), nullptr},
        {"visit", visit, nullptr},
    });
    EXPECT_EQ(clipwren::testing::drive_shell(d, data, &why), 0) << why;

    // The page starts from its small first script and the main one it runs, which
    // the document fetches alongside; no other screen's script.
    EXPECT_EQ(d.results["first"], R"(["index","main"])");
    EXPECT_EQ(d.results["visit"], R"(["History","Scheduled","AI Model","Settings","Analyse a video"])");
}
