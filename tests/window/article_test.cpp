// The real window from a finished job to its article and out of the program
// again. In the program's own shell: the recent job in the sidebar opens the
// Article screen, the HTML copy lands on the display's clipboard, and the PDF
// and the Markdown files are written where the native file choosers are
// answered. In the program as the build lays it out, from the keyboard alone:
// the recent job to its article and its PDF, by the name typed into the
// chooser, into the documents folder where the chooser opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "choosers.hpp"
#include "page_driver.hpp"
#include "screenshots.hpp"
#include "shell/app.hpp"
#include "shell/dialogs.hpp"
#include "support/shell_app.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "program_env.hpp"
#include "support/desktop.hpp"
#include "support/finished_job.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"
// Last: it brings in Xlib, whose macros clash with other headers.
#include "keyboard.hpp"

namespace fs = std::filesystem;
using clipwren::shell::app::App;
using clipwren::testing::PageStep;
using clipwren::testing::button_named;
using clipwren::testing::settled_after;
using clipwren::testing::when_ready;
using clipwren::testing::after_wait_limit;
using clipwren::testing::wait_limit;
using nlohmann::json;

namespace {

constexpr const char* kJob = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// Model-written text is hostile: it must reach the window, the clipboard and the files as text.
constexpr const char* kHostile = "<img src=x onerror=\"window.__pwned=1\"> & co";

json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
json paragraph(const std::string& t) { return {{"type", "paragraph"}, {"content", json::array({text(t)})}}; }
json heading(int level, const std::string& t) {
    return {{"type", "heading"}, {"attrs", {{"level", level}}}, {"content", json::array({text(t)})}};
}
json frame(int n, long ms) {
    return {{"type", "videoFrame"},
            {"attrs", {{"frameId", "f" + std::to_string(n)}, {"timestampMs", ms},
                       {"src", "frames/f0000" + std::to_string(n) + ".jpg"}, {"alt", "Shot " + std::to_string(n)},
                       {"caption", "Caption " + std::to_string(n)}}}};
}

// A finished job with a short article of two pictures.
void seed_finished_job(const fs::path& data) {
    clipwren::testing::FinishedJob job;
    job.id = kJob;
    job.title = "Budgeting basics";
    job.source_url = "https://www.youtube.com/watch?v=abc";
    job.duration_ms = 185000;
    job.doc = {{"type", "doc"},
               {"content", json::array({heading(1, "Budgeting basics"), paragraph("Start with a plan."),
                                        heading(2, "Track every cost"), paragraph(kHostile), frame(1, 75000),
                                        paragraph("Then review it monthly."), frame(2, 3725000)})}};
    job.word_count = 16;
    job.seo = {{"meta_title", "Budgeting basics for beginners"},
               {"meta_description", "How to plan a budget."},
               {"slug", "budgeting-basics"},
               {"keywords", {"budget"}}};
    job.pictures = 2;
    ASSERT_TRUE(clipwren::testing::seed_finished_job(data, job));
}

std::function<bool()> chooser_open() {
    return [] { return !clipwren::testing::open_choosers().empty(); };
}

// Until the open chooser would answer with `path` (it moves to a folder in the background).
std::function<bool()> chooser_at(const fs::path& path) {
    return [path] {
        auto choosers = clipwren::testing::open_choosers();
        if (choosers.empty()) return false;
        gchar* f = gtk_file_chooser_get_filename(choosers.front());
        bool there = f != nullptr && path == fs::path(f);
        g_free(f);
        return there;
    };
}

std::function<void(App&)> accept() {
    return [](App&) {
        gtk_dialog_response(GTK_DIALOG(clipwren::testing::open_choosers().front()), GTK_RESPONSE_ACCEPT);
    };
}

}  // namespace

TEST(ArticleWindow, AFinishedJobOpensItsArticleAndExportsItWhereTheUserChose) {
    std::string why;
    clipwren::testing::TempDir home;
    const auto* display = clipwren::testing::ready_for_shell(home / "cache", &why);
    if (display == nullptr) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    const fs::path data = home / "data";
    seed_finished_job(data);
    if (HasFatalFailure()) return;
    const fs::path out = home / "exports";
    fs::create_directories(out / "site");
    const fs::path pdf = out / "budget.pdf";

    auto shot = [display](const char* name) {
        return [display, name](App&) { clipwren::testing::screenshot(display->name(), name); };
    };
    std::string clipboard;
    std::string window_title;
    const std::string article_link = std::string("document.querySelector('a[href=\"/editor?id=") + kJob + "\"]')";
    clipwren::testing::PageDriver d({
        // The sidebar lists the finished job among the recent ones; it leads to its article.
        {"open", when_ready(article_link, article_link + ".click(); return 'opened';"), nullptr, nullptr},
        {"article",
         when_ready("document.querySelector('[data-testid=\"article-body\"]') && "
              "[...document.querySelectorAll('[data-testid=\"article-body\"] img')].length === 2 && "
              "[...document.querySelectorAll('[data-testid=\"article-body\"] img')].every("
              "(i) => i.complete && i.naturalWidth === 320)",
              "const body = document.querySelector('[data-testid=\"article-body\"]');"
              "return JSON.stringify({ title: document.title,"
              " headings: [...body.querySelectorAll('h1, h2')].map((h) => h.textContent),"
              " hostile: [...body.querySelectorAll('p')].some((p) => p.textContent === " +
                  json(kHostile).dump() +
                  "),"
                  " injected: body.querySelectorAll('img[src=\"x\"]').length + (window.__pwned ? 1 : 0),"
                  " figures: document.querySelector('[data-testid=\"article-figures\"]').textContent.trim() });"),
         // Until the first thumbnail is on the screen.
         nullptr, clipwren::testing::once_painted(display->name(), "150x50+1000+300")},
        {"article shot", "",
         [&](App& app) {
             shot("window-article")(app);
             // The system's title bar shows what the page names its screen.
             const char* t = gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(app.web_view()))));
             window_title = t ? t : "";
         },
         nullptr},
        // The HTML copy goes to the display's clipboard.
        {"html", when_ready(button_named("HTML"), button_named("HTML") + ".click();") +
                     when_ready(button_named("Copied"), "return 'copied';"),
         nullptr, nullptr},
        {"clipboard", "",
         [&clipboard](App&) {
             gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
             clipboard = t ? t : "";
             g_free(t);
         },
         nullptr},
        // The PDF goes where the save chooser is answered.
        {"pdf", button_named("PDF") + ".click(); return 'asked';", nullptr, chooser_open()},
        {"pdf chooser", "",
         [&pdf](App&) {
             GtkFileChooser* c = clipwren::testing::open_choosers().front();
             gtk_file_chooser_set_current_folder(c, pdf.parent_path().c_str());
             gtk_file_chooser_set_current_name(c, pdf.filename().c_str());
         },
         chooser_at(pdf)},
        {"pdf chosen", "", accept(), nullptr},
        {"pdf saved",
         when_ready("[...document.querySelectorAll('.article-lines p')].some((p) => p.textContent.startsWith('PDF saved to'))",
              "return [...document.querySelectorAll('.article-lines p')].map((p) => p.textContent).join('|');"),
         nullptr, settled_after(std::chrono::milliseconds(1000))},
        {"pdf shot", "", shot("window-article-pdf-saved"), nullptr},
        // The Markdown files go into the folder the folder chooser is left in.
        {"publish", button_named("Publish") + ".click();" +
                        when_ready(button_named("Save as Markdown files…"),
                             button_named("Save as Markdown files…") + ".click(); return 'asked';"),
         nullptr, chooser_open()},
        {"folder", "",
         [&out](App&) {
             gtk_file_chooser_set_current_folder(clipwren::testing::open_choosers().front(), (out / "site").c_str());
         },
         chooser_at(out / "site")},
        {"folder chosen", "", accept(), nullptr},
        {"markdown saved",
         when_ready("document.querySelector('[data-testid=\"markdown-saved\"]')",
              "return document.querySelector('[data-testid=\"markdown-saved\"]').textContent;"),
         nullptr, settled_after(std::chrono::milliseconds(1000))},
        {"markdown shot", "", shot("window-article-markdown-saved"), nullptr},
    });
    ASSERT_EQ(clipwren::testing::drive_shell(d, data, &why, clipwren::testing::with_native_dialogs()), 0) << why;

    EXPECT_EQ(d.results["open"], "opened");
    const json shown = json::parse(d.results["article"], nullptr, false);
    ASSERT_TRUE(shown.is_object()) << d.results["article"];
    EXPECT_EQ(shown["title"], "Blog Post – Clipwren");
    EXPECT_EQ(window_title, "Blog Post – Clipwren");
    EXPECT_EQ(shown["headings"], json::array({"Budgeting basics", "Track every cost"}));
    EXPECT_EQ(shown["hostile"], true);
    EXPECT_EQ(shown["injected"], 0);
    EXPECT_EQ(shown["figures"], "3 min · 16 words · 2 frames");

    EXPECT_EQ(d.results["html"], "copied");
    EXPECT_NE(clipboard.find("Budgeting basics"), std::string::npos) << clipboard;
    EXPECT_NE(clipboard.find("&lt;img src=x"), std::string::npos) << clipboard;
    EXPECT_EQ(clipboard.find("<img src=x"), std::string::npos) << clipboard;

    EXPECT_EQ(d.results["pdf saved"], "PDF saved to " + pdf.string());
    EXPECT_EQ(clipwren::files::read_bytes(pdf).value_or("").substr(0, 5), "%PDF-");

    EXPECT_EQ(d.results["markdown saved"], "Saved to " + (out / "site").string());
    const std::string md = clipwren::files::read_bytes(out / "site" / "budgeting-basics.md").value_or("");
    EXPECT_EQ(md.rfind("---\ntitle: ", 0), 0u) << md;
    EXPECT_NE(md.find("slug: \"budgeting-basics\""), std::string::npos) << md;
    EXPECT_NE(md.find("/images/budgeting-basics/"), std::string::npos) << md;
    std::vector<std::string> pictures;
    for (const auto& e : fs::directory_iterator(out / "site" / "images" / "budgeting-basics")) {
        pictures.push_back(e.path().filename().string());
    }
    EXPECT_EQ(pictures.size(), 2u);
}

TEST(ArticleWindow, TheKeyboardTakesAFinishedJobToItsPdfInTheProgram) {
    using namespace std::chrono_literals;
    std::string why;
    auto display = clipwren::testing::VirtualDisplay::start(&why);
    if (!display) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    clipwren::testing::TempDir home;
    seed_finished_job(home / "data" / "clipwren");
    if (HasFatalFailure()) return;
    // The desktop's documents folder, where the program's save chooser opens.
    const fs::path documents = home / "Documents";
    fs::create_directories(documents);
    fs::create_directories(home / "config");
    std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    const fs::path pdf = documents / "budget.pdf";

    auto child = clipwren::testing::Child::spawn(clipwren::testing::clipwren_binary().string(), {},
                                                 clipwren::testing::program_env(home, display->name()));
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_line("page ready", wait_limit())) << child->err();
    ASSERT_TRUE(clipwren::testing::wait_for_paint(display->name(), "200x80+0+50"))
        << "the window never showed the page " << after_wait_limit();
    // The sidebar's recent list comes in after its first paint: the job's row under "Recent".
    ASSERT_TRUE(clipwren::testing::wait_for_paint(display->name(), "120x30+40+282"))
        << "the recent job never showed in the sidebar " << after_wait_limit();

    clipwren::testing::Keyboard keys(display->name());
    ASSERT_TRUE(keys.ok());
    // A click on the program's name at the top of the sidebar gives the page the
    // keyboard without pressing any control; Tab goes on from there.
    keys.click(150, 30);
    // The five sidebar entries, then the recent job.
    for (int i = 0; i < 6; ++i) keys.press(XK_Tab);
    keys.press(XK_Return);
    ASSERT_TRUE(clipwren::testing::wait_for_paint(display->name(), "150x50+1000+300"))
        << "the article's pictures never showed " << after_wait_limit();
    clipwren::testing::screenshot(display->name(), "window-program-article");

    // On from the recent job to the header's Markdown, HTML and PDF buttons.
    const int windows = keys.shown_windows();
    for (int i = 0; i < 3; ++i) keys.press(XK_Tab);
    keys.press(XK_space);
    ASSERT_TRUE(clipwren::testing::wait_until([&] { return keys.shown_windows() > windows; }))
        << "the save chooser never opened " << after_wait_limit();
    clipwren::testing::screenshot(display->name(), "window-program-save-chooser");
    // The chooser stands over the middle of the window; with no window manager
    // the keyboard goes where the pointer is. Its name field has the focus, and
    // it opens in the documents folder, so the bare name is typed: a typed path
    // sets the chooser's location completion going, which on a loaded machine
    // can eat a typed character.
    keys.point_at(640, 500);
    keys.press(XK_a, false, true);
    keys.type(pdf.filename().string());
    keys.press(XK_Return);
    EXPECT_TRUE(clipwren::testing::wait_until([&] { return fs::exists(pdf); }, 250ms))
        << "no PDF at " << pdf << " " << after_wait_limit();
    // For the picture: the window has drawn its answer.
    std::this_thread::sleep_for(1s);
    clipwren::testing::screenshot(display->name(), "window-program-pdf-saved");
    EXPECT_EQ(clipwren::files::read_bytes(pdf).value_or("").substr(0, 5), "%PDF-") << "no PDF at " << pdf;

    kill(child->pid(), SIGTERM);
    auto status = child->wait(wait_limit());
    ASSERT_TRUE(status) << "the program did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child->err();
}

// An article whose article.json is cut (from before its notes were kept
// with it) is shown with the word that its notes could not be read, never
// as an article without notes.
TEST(ArticleWindow, NotesThatCannotBeReadAreToldAboveTheArticle) {
    std::string why;
    clipwren::testing::TempDir home;
    const auto* display = clipwren::testing::ready_for_shell(home / "cache", &why);
    if (display == nullptr) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    const fs::path data = home / "data";
    seed_finished_job(data);
    if (HasFatalFailure()) return;
    const fs::path file = data / "projects" / kJob / "article.json";
    ASSERT_TRUE(fs::exists(file)) << file;
    std::ofstream(file, std::ios::trunc) << R"({"title": "Budg)";
    const std::string article_link = std::string("document.querySelector('a[href=\"/editor?id=") + kJob + "\"]')";
    clipwren::testing::PageDriver d({
        {"open", when_ready(article_link, article_link + ".click(); return 'opened';"), nullptr, nullptr},
        {"told",
         when_ready("document.querySelector('[data-testid=\"article-notes-unread\"]') && "
                    "document.querySelector('[data-testid=\"article-body\"]')",
                    "return document.querySelector('[data-testid=\"article-notes-unread\"]').textContent;"),
         nullptr, nullptr},
        {"told shot", "", [display](App&) { clipwren::testing::screenshot(display->name(), "window-article-notes-unread"); },
         nullptr},
    });
    ASSERT_EQ(clipwren::testing::drive_shell(d, data, &why), 0) << why;
    EXPECT_EQ(d.results["told"].rfind("The notes of this article could not be read: ", 0), 0u) << d.results["told"];
    EXPECT_NE(d.results["told"].find(file.string()), std::string::npos) << d.results["told"];
}
