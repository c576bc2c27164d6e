// Export costs: the PDF of a 5,000-word article with 20 pictures, the HTML of
// the same article, and the PDF's time and peak memory growth for 20 and 200
// pictures of 1280x720 written to a file as the export writes it.
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "export/html.hpp"
#include "export/pdf.hpp"
#include "export/pdf_layout.hpp"
#include "support/desktop.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

using namespace clipwren;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Two documents are built as JSON trees: a mixed article, rendered repeatedly in this process for
// the time figures, and a run of stills, rendered once for each size in a forked child for the
// memory figures. The picture loaders ignore the path they are asked for and return the same bytes
// each time, so the frame files named in the documents need not exist. The pictures come from the
// ffmpeg command, and main stops with 1 when either cannot be made. The child sends its figures
// back through a pipe as one plain struct.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the two middle values: 200 samples give index 100, 7
    // give index 3. The vector must not be empty.
    return v[v.size() / 2];
}

json text(std::string t, const char* mark = nullptr) {
    json n = {{"type", "text"}, {"text", std::move(t)}};
    // The extra braces make an array holding one object, as in [{"type":"bold"}]; with one pair
    // fewer it would be a bare object. Without a mark the key is left out.
    if (mark != nullptr) n["marks"] = {{{"type", mark}}};
    return n;
}

// 5,000 words in 20 sections, each with a heading, paragraphs, a list, a
// quote and one picture.
json article() {
    const char* vocab[] = {"compost", "needs", "air", "and", "water", "every", "week", "so", "the", "heap", "stays",
                           "warm", "while", "worms", "turn", "green", "waste", "into", "soil", "gardeners"};
    int w = 0;
    auto words = [&](int n) {
        std::string s;
        // `w` runs on across calls while `i` restarts, and both grow with each word, so the index
        // moves by 8 within a call: the first heading takes 0, 8, 16, 4, 12, which reads "compost
        // the waste water while". The modulus must equal the size of vocab.
        for (int i = 0; i < n; ++i, ++w) s += (i ? " " : "") + std::string(vocab[(w * 7 + i) % 20]);
        return s;
    };
    json content = json::array();
    content.push_back({{"type", "heading"}, {"attrs", {{"level", 1}}}, {"content", {text("A long article")}}});
    for (int s = 0; s < 20; ++s) {
        content.push_back({{"type", "heading"}, {"attrs", {{"level", 2}}}, {"content", {text(words(5))}}});
        // A section holds 4 paragraphs of 50 words, 4 list items of 10, a quote and a heading of 5
        // each and a caption of 8: 258 words, or 5,160 over 20 sections.
        for (int p = 0; p < 4; ++p) {
            content.push_back({{"type", "paragraph"},
                               {"content", {text(words(25) + " "), text(words(3), "bold"), text(" " + words(22) + ".")}}});
        }
        json items = json::array();
        for (int i = 0; i < 4; ++i) {
            items.push_back({{"type", "listItem"}, {"content", {{{"type", "paragraph"}, {"content", {text(words(10))}}}}}});
        }
        content.push_back({{"type", "bulletList"}, {"content", items}});
        content.push_back({{"type", "blockquote"}, {"content", {{{"type", "paragraph"}, {"content", {text(words(5))}}}}}});
        content.push_back({{"type", "videoFrame"},
                           {"attrs", {{"src", "frames/f" + std::to_string(s) + ".jpg"}, {"alt", "shot"}, {"caption", words(8)}}}});
    }
    return {{"type", "doc"}, {"content", content}};
}

// N pictures between short paragraphs, as a thorough job's article holds them.
json pictures(int n) {
    json content = json::array();
    content.push_back({{"type", "heading"}, {"attrs", {{"level", 1}}}, {"content", {text("Pictures")}}});
    for (int i = 0; i < n; ++i) {
        content.push_back({{"type", "paragraph"}, {"content", {text("A short paragraph before the next still.")}}});
        // Each still gets a src of its own, so the document names n different pictures even though
        // their bytes are the same.
        content.push_back({{"type", "videoFrame"},
                           {"attrs", {{"src", "frames/f" + std::to_string(i) + ".jpg"}, {"caption", "A still"}}}});
    }
    return {{"type", "doc"}, {"content", content}};
}

// Crosses the pipe as raw bytes, so it must stay trivially copyable, without strings or other
// owning members. A negative ms marks a failed run; the two memory fields are growth over the
// reading taken just before the render.
struct Growth {
    double ms = 0;
    long peak_kb = 0, kept_kb = 0;
    double mb = 0;
};

// In a child of its own, so that one size's memory does not hide the other's:
// the faces loaded first, then the PDF written to a file with the peak reset.
Growth pdf_growth(int n, const std::string& jpeg, const std::filesystem::path& out) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Growth g;
        auto faces = exports::pdf_layout::Faces::load();
        json doc = pictures(n);
        auto loader = [&](std::string_view) { return std::optional<std::string>(jpeg); };
        // On Linux, writing 5 here resets the process's peak resident size to its current size;
        // without it, the peak would still include loading the faces. The temporary stream is
        // closed at the end of the statement, so the reset is done before the next reading.
        std::ofstream("/proc/self/clear_refs") << "5";
        // Read once the faces, the document tree and the inherited picture bytes are in memory, so
        // that they do not count as growth.
        const long before = testing::memory_of(::getpid()).rss_kib;
        auto t = Clock::now();
        auto file = files::ReplacingFile::open(out);
        // Checked before anything is rendered, since faces.value() and the file are used only when
        // both are good.
        bool ok = faces.ok() && file.ok();
        if (ok) {
            // The PDF leaves in pieces through this callback, which reports a failed write as
            // false. The commit runs only after a successful render, and the clock stops after it,
            // so the time covers opening, writing and committing.
            auto done = exports::pdf::render_to(doc, {"Pictures", "", {}}, loader, faces.value(),
                                                [&](std::string_view b) { return file->write(b).ok(); });
            ok = done.ok() && file->commit().ok();
        }
        g.ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        const auto mem = testing::memory_of(::getpid());
        g.peak_kb = mem.peak_kib - before;
        g.kept_kb = mem.rss_kib - before;
        std::error_code ec;
        // With an error code, file_size does not throw on a missing file but returns its largest
        // value; the -1 set below keeps main from printing such a figure.
        g.mb = static_cast<double>(std::filesystem::file_size(out, ec)) / 1e6;
        if (!ok) g.ms = -1;
        // The child then leaves through _exit, which neither flushes the copied stdio buffers nor
        // runs destructors: lines the parent has printed are not written twice, and the parent's
        // temporary directory is not removed.
        [[maybe_unused]] auto w = ::write(fds[1], &g, sizeof g);
        ::_exit(0);
    }
    ::close(fds[1]);
    Growth g;
    // The parent has already closed its own write end, so a child that dies without writing gives
    // end of file here instead of a wait without end; anything short of a whole struct counts as a
    // failure.
    if (::read(fds[0], &g, sizeof g) != static_cast<ssize_t>(sizeof g)) g.ms = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return g;
}

}  // namespace

int main() {
    testing::TempDir dir;
    auto picture = dir / "f.jpg";
    std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=1280x720 -frames:v 1 -y '" + picture.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the test picture\n");
        return 1;
    }
    auto bytes = files::read_bytes(picture);
    if (!bytes.ok()) return 1;
    json doc = article();
    // Captures `bytes` by reference and returns a copy at each call, so the copying is part of the
    // PDF time.
    auto loader = [&](std::string_view) { return std::optional<std::string>(bytes.value()); };

    std::vector<double> pdf_ms;
    std::size_t size = 0;
    for (int i = 0; i < 7; ++i) {
        auto t = Clock::now();
        auto pdf = exports::pdf::render(doc, {"A long article", "Subject", {"a", "b"}}, loader);
        pdf_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (!pdf.ok()) {
            std::fprintf(stderr, "%s\n", pdf.error().c_str());
            return 1;
        }
        size = pdf.value().size();
    }
    std::printf("PDF, 5,000 words and 20 pictures (fonts found and parsed each time): median %.0f ms, %.1f MB (aim: under 1 s)\n",
                median(pdf_ms), static_cast<double>(size) / 1e6);

    // The callback answers with the path it was given, so no picture bytes are read or copied by
    // it in the HTML timing.
    exports::html::Options o{true, [](std::string_view src) { return std::optional<std::string>(std::string(src)); }};
    std::vector<double> html_ms;
    for (int i = 0; i < 200; ++i) {
        auto t = Clock::now();
        auto html = exports::html::to_html(doc, o);
        html_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (html.empty()) return 1;
    }
    std::printf("HTML of the same article: median %.2f ms (aim: under 10 ms)\n", median(html_ms));

    // Stills as large as a camera's: noise keeps the JPEG near half a megabyte.
    auto still = dir / "still.jpg";
    cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=1280x720 -vf noise=alls=40:allf=t -frames:v 1 -q:v 2 -y '" +
          still.string() + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
    auto jpeg = files::read_bytes(still);
    if (!jpeg.ok()) return 1;
    Growth g20 = pdf_growth(20, jpeg.value(), dir / "p20.pdf");
    Growth g200 = pdf_growth(200, jpeg.value(), dir / "p200.pdf");
    // Either failure ends the run before the table and the ratio, which need both sizes.
    if (g20.ms < 0 || g200.ms < 0) {
        std::fprintf(stderr, "the picture PDFs could not be written\n");
        return 1;
    }
    for (const auto& [n, g] : {std::pair{20, g20}, std::pair{200, g200}}) {
        std::printf("PDF of %d pictures of 1280x720 (%.0f kB each) to a file: %.0f ms, %.1f MB, peak memory growth %.1f MB, "
                    "%.1f MB still held after\n",
                    n, static_cast<double>(jpeg->size()) / 1e3, g.ms, g.mb, static_cast<double>(g.peak_kb) / 1024,
                    static_cast<double>(g.kept_kb) / 1024);
    }
    // The lower bound of 1 keeps the division defined when the small run shows no growth. Growth
    // of 30,000 against 25,000 prints as 1.20x.
    std::printf("Peak growth of 200 pictures against 20: %.2fx (aim: under 1.5x)\n",
                static_cast<double>(g200.peak_kb) / static_cast<double>(std::max(g20.peak_kb, 1L)));
    return 0;
}
