/*
 * Checks how a page path is answered from compressed built-in files: found files are unpacked,
 * unknown paths get the index, damaged data gives an error, and a notice page stands in when there
 * are no files. It also pins the app's fixed names, sizes and policies. The lookup function has no
 * state of its own and reads the bundle through a global pointer, so a test must set that pointer
 * before it passes the function on.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "shell/context.hpp"
#include "shell/page_scheme.hpp"

using namespace clipwren::shell;

namespace {

// `window_bits` picks the wrapper: 15 gives a zlib stream and 15 + 16 a gzip one. The checks are
// EXPECT because ASSERT returns without a value and cannot be used in a function that returns a
// string.
std::string gzip(const std::string& text, int window_bits) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // A single deflate call with Z_FINISH reaches the stream's end only if all output fits, so the
    // buffer is sized from zlib's upper bound and cut to the real length afterwards.
    std::string out(deflateBound(&zs, text.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A bundle of three files: a gzip page, a zlib script and a damaged stylesheet.
struct Bundle {
    std::string index = gzip("<html>page</html>", 15 + 16);
    // A long run of one letter packs very small, so unpacking must cope with output far larger
    // than its input.
    std::string script = gzip(std::string(200000, 'a') + "end", 15);
    // Eight bytes end inside the ten-byte gzip header, so there is nothing to unpack.
    std::string broken = gzip("body{}", 15 + 16).substr(0, 8);
    // The transparent comparator lets `find` take a string_view without building a string.
    std::map<std::string, EmbeddedFile, std::less<>> files;
    Bundle() {
        add("/index.html", "text/html", index);
        add("/assets/app.js", "text/javascript", script);
        add("/assets/app.css", "text/css", broken);
    }
    // The entry is filled in after the insertion so that it can refer to the key stored in the
    // map, whose address does not change. It is given a pointer to the bytes of `data`, so pass
    // one of the bundle's own strings, not a temporary.
    void add(std::string path, std::string_view mime, const std::string& data) {
        auto it = files.emplace(path, EmbeddedFile{}).first;
        it->second = EmbeddedFile{it->first, mime, reinterpret_cast<const unsigned char*>(data.data()), data.size()};
    }
};

// Points at a local of the running test, so it is valid only within that test.
Bundle* g_bundle = nullptr;
const EmbeddedFile* lookup(std::string_view path) {
    auto it = g_bundle->files.find(path);
    // Null means there is no such file, and this is what leads to the index.
    return it == g_bundle->files.end() ? nullptr : &it->second;
}
const EmbeddedFile* nothing(std::string_view) { return nullptr; }

}  // namespace

// Any path without a file gets the index with status 200, even one that looks like a script, such
// as "/assets/missing.js".
TEST(PageScheme, ServesFilesAndFallsBackToTheIndex) {
    Bundle bundle;
    g_bundle = &bundle;
    struct Case {
        std::string path;
        std::string mime;
        std::string body_start;
    } cases[] = {
        {"/index.html", "text/html", "<html>page"},
        {"/", "text/html", "<html>page"},
        {"/assets/app.js", "text/javascript", "aaaa"},
        {"/history/42", "text/html", "<html>page"},
        {"/assets/missing.js", "text/html", "<html>page"},
    };
    for (const auto& c : cases) {
        auto r = page_scheme::respond(c.path, &lookup);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.mime, c.mime) << c.path;
        EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start) << c.path;
    }
    // The full length, 200000 letters plus "end", shows that the body was not cut short; the loop
    // compares only its beginning.
    EXPECT_EQ(page_scheme::respond("/assets/app.js", &lookup).body.size(), 200003u);
}

TEST(PageScheme, DamagedFileIsAnError) {
    Bundle bundle;
    g_bundle = &bundle;
    // The file exists but cannot be unpacked, so the answer is an error and not the index.
    auto r = page_scheme::respond("/assets/app.css", &lookup);
    EXPECT_EQ(r.status, 500);
}

TEST(PageScheme, WithoutBuiltInFilesANoticePageStillCallsTheBridge) {
    auto page = page_scheme::respond("/index.html", &nothing);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.mime, "text/html");
    EXPECT_NE(page.body.find("no user interface"), std::string::npos);
    // This path is answered even though the lookup finds nothing.
    auto script = page_scheme::respond("/__notice.js", &nothing);
    EXPECT_EQ(script.mime, "text/javascript");
    EXPECT_NE(script.body.find("invoke('app_info'"), std::string::npos);
}

TEST(AppContext, FixedValues) {
    auto c = context::build_on_large_stack();
    ASSERT_TRUE(c.ok()) << c.error().text;
    const auto& ctx = c.value();
    EXPECT_EQ(ctx.product_name, "Clipwren");
    EXPECT_EQ(ctx.version, "0.9.13");
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.title, "Clipwren");
    // The start address is derived from the window's settings and must be one the bridge accepts
    // as its own page.
    EXPECT_EQ(context::start_url(ctx.window), "clipwren://app/index.html");
    EXPECT_EQ(ctx.window.width, 1280);
    EXPECT_EQ(ctx.window.height, 860);
    EXPECT_EQ(ctx.window.min_width, 1024);
    EXPECT_EQ(ctx.window.min_height, 700);
    EXPECT_EQ(ctx.asset_scope, "projects/**");
    // The double-brace placeholders are still unfilled at this point.
    EXPECT_EQ(ctx.update_endpoint, "/api/updates/{{target}}/{{arch}}/{{current_version}}");
    // Images may come from clipwren-asset:, the scheme that the page script's assetUrl builds;
    // without it in the policy, frames would not load.
    EXPECT_EQ(ctx.csp,
              "default-src 'self'; img-src 'self' clipwren-asset: data:; style-src 'self' 'unsafe-inline'");
}
