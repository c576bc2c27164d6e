/*
 * Drives model downloads end to end against a loopback HTTP host whose answers can be spoiled per
 * file, then checks what is left on disk, in the download record and in the model list. A test
 * sets the host's behaviour, perhaps plants a partial file, starts a download through the manager
 * and waits for its record to finish before it looks at the results. The fixture's catalog rows
 * and the host's bodies come from the same calls, so names and sizes agree. Memory and free disk
 * space are fixture values that the manager reads through callbacks, so a test can change them
 * under a running manager.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/mod.hpp"
#include "models/manager.hpp"
#include "model_files.hpp"
#include "support/loopback_server.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using namespace clipwren::models;
using namespace clipwren::models::manager;
using clipwren::testing::SmallDisk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Neighbouring bytes differ by 31 modulo 256, so a body joined at the wrong offset does not
// compare equal. The name's length shifts the start: "t.bin" begins at 35 and "mmproj-v.gguf" at
// 91, while names of equal length share one pattern.
std::string bytes_of(const std::string& name, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + name.size() * 7) & 0xff);
    return s;
}

// A model host on loopback that serves ranges by hand, so that each file can
// misbehave in its own way.
class FileHost {
public:
    enum class Mode {
        normal,
        ignore_range,
        status,
        short_body,
        stall,
        wrong_start,
        other_total,  // a resumed answer that names another file's size
        redirect_http,
        always_416,
        endless,      // the file, then more, without end and without a length
        long_length,  // the file and `cut` bytes more, its length said up front
        unsized,      // exactly the file, without a length
    };
    // An aggregate, so that tests can write {Mode::stall, 200, 600}. Only Mode::status reads
    // `status`; the other modes pass 200 merely to reach `cut`, which long_length takes as the
    // number of surplus bytes.
    struct Behaviour {
        Mode mode = Mode::normal;
        int status = 200;
        std::size_t cut = 0;  // bytes sent before a stall or the early end
    };

    FileHost() {
        // The handler runs on the server's threads and captures `this`, so the host has to stay at
        // one address while it serves.
        srv.server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            // httplib can apply a Range header to a body by itself. The bodies below are already
            // cut by hand, and a second cut would spoil the offsets the tests rely on.
            clipwren::testing::serve_ranges_myself(req);
            const std::string name = req.matches[1];
            Behaviour b;
            {
                // The behaviour is copied out under the lock and the lock is dropped before the
                // answer is built, so a stalled answer does not block set() or seen().
                std::lock_guard lk(mu);
                // A request without a Range header is stored with a trailing space, as in "w.gguf
                // ", which is how the tests tell a whole fetch from a resumed one such as "w.gguf
                // bytes=1234-".
                requests.push_back(name + " " + req.get_header_value("Range"));
                // A file that no test has set gets a default entry here, which means Mode::normal.
                b = behaviour[name];
            }
            // Read without the lock, so a body must be in `files` before a download of it starts.
            // A name that is not there makes at() throw.
            const std::string& body = files.at(name);
            std::size_t from = 0;
            const std::string range = req.get_header_value("Range");
            // Skips the six characters of "bytes=", and stoull stops at the dash: "bytes=1234-"
            // gives 1234. An end position after the dash would be ignored.
            if (!range.empty()) from = std::stoull(range.substr(6));
            switch (b.mode) {
                case Mode::status:
                    res.status = b.status;
                    res.set_content("no", "text/plain");
                    return;
                case Mode::always_416:
                    // Only a request with a range is refused; one without falls through to the
                    // whole file, so a client that starts over succeeds.
                    if (!range.empty()) {
                        res.status = 416;
                        res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
                        return;
                    }
                    break;
                case Mode::redirect_http:
                    res.set_redirect(srv.url("/elsewhere/" + name));
                    return;
                case Mode::ignore_range:
                    // With the offset back at zero the code below sends the whole file without a
                    // Content-Range, as a server without range support would.
                    from = 0;
                    break;
                case Mode::endless:
                case Mode::unsized: {
                    // The provider runs after this handler has returned, so it needs its own copy
                    // of the bytes and of the flag, not references to locals.
                    const std::string rest = body.substr(from);
                    const bool endless = b.mode == Mode::endless;
                    if (from > 0) {
                        res.status = 206;
                        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                            std::to_string(body.size() - 1) + "/" +
                                                            std::to_string(body.size()));
                    }
                    // A chunked answer carries no Content-Length, so the client can only find out
                    // by counting whether the body has the right size.
                    res.set_chunked_content_provider("application/octet-stream",
                                                     [rest, endless, sent = false](size_t, httplib::DataSink& sink) mutable {
                                                         // The first call sends the real bytes. Later calls
                                                         // either end the body or add 4096 bytes each time,
                                                         // until a write fails because the client has gone.
                                                         if (!sent) {
                                                             sent = true;
                                                             return sink.write(rest.data(), rest.size());
                                                         }
                                                         if (!endless) {
                                                             sink.done();
                                                             return true;
                                                         }
                                                         const std::string more(4096, 'x');
                                                         return sink.write(more.data(), more.size());
                                                     });
                    return;
                }
                case Mode::long_length:
                    // The surplus is counted in the Content-Length. Asked from 3000 with a cut of
                    // 4096, the body is 2000 + 4096 = 6096 bytes, more than the whole 5000-byte
                    // file even before the partial is added.
                    res.set_content(body.substr(from) + std::string(b.cut, 'x'), "application/octet-stream");
                    return;
                case Mode::short_body:
                    // The length sent matches the shortened body, so the transfer itself ends
                    // properly and only a comparison with the catalog size can show that bytes are
                    // missing.
                    res.set_content(body.substr(0, b.cut), "application/octet-stream");
                    return;
                case Mode::stall: {
                    // With a cut of 0 the piece is empty: the client gets the response head and
                    // then waits for a first byte.
                    const std::string piece = body.substr(from, b.cut);
                    res.status = from > 0 ? 206 : 200;
                    res.set_chunked_content_provider("application/octet-stream",
                                                     [this, piece](size_t, httplib::DataSink& sink) {
                                                         sink.write(piece.data(), piece.size());
                                                         // Holds the answer open after the piece, so it is
                                                         // the client's read time-out, a cancel or a stop
                                                         // that ends the transfer in the tests.
                                                         srv.wait_release();
                                                         sink.done();
                                                         return true;
                                                     });
                    return;
                }
                default:
                    break;
            }
            // A range that starts at or past the end has no byte to send. The test for a nonzero
            // offset keeps a request for the whole file out of this branch.
            if (from > 0 && from >= body.size()) {
                res.status = 416;
                return;
            }
            if (from > 0) {
                // The header and the body below move together: asked from 100, the answer is
                // "bytes 101-4999/5000" with the bytes from 101 on. It is consistent in itself, so
                // only comparing its start with the one asked for reveals the gap.
                const std::size_t start = b.mode == Mode::wrong_start ? from + 1 : from;
                res.status = 206;
                // For the 5000-byte file this names a total of 10000, the figure that the error
                // text in the failure table repeats.
                const std::size_t total = b.mode == Mode::other_total ? 2 * body.size() : body.size();
                res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(body.size() - 1) + "/" + std::to_string(total));
            }
            res.set_content(body.substr(b.mode == Mode::wrong_start && from > 0 ? from + 1 : from),
                            "application/octet-stream");
        });
        // Started last, once the route is in place, so no request can arrive before its handler
        // exists.
        srv.start();
    }

    std::string url(const std::string& name) const { return srv.url("/files/" + name); }
    // May be called while the server runs; a request already being answered keeps the copy it
    // took, and the next one sees the change.
    void set(const std::string& name, Behaviour b) {
        std::lock_guard lk(mu);
        behaviour[name] = b;
    }
    // Returns a copy, so a test can index it while further requests are being added.
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return requests;
    }

    clipwren::testing::LoopbackServer srv;
    std::map<std::string, std::string> files;
    // Guards `behaviour` and `requests`, which the test thread and the server threads both use.
    std::mutex mu;
    std::map<std::string, Behaviour> behaviour;
    std::vector<std::string> requests;
};

class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        // Puts the body on the host and returns the catalog entry with the same name and size, so
        // the two cannot drift apart.
        auto file = [&](const std::string& name, std::size_t size) {
            host.files[name] = bytes_of(name, size);
            return catalog::CatalogFile{name, host.url(name), size};
        };
        // The first number of each row is compared with the machine's memory in GB: with the
        // fixture's 16, only tiny-writing-big, which asks for 64, does not fit.
        rows = {
            {"tiny-speech", "Tiny Speech", "s", {file("t.bin", 1000)}, 2, 2, ModelRole::speech},
            {"tiny-writing", "Tiny Writing", "w", {file("w.gguf", 5000)}, 4, 3, ModelRole::writing},
            {"tiny-writing-big", "Tiny Writing Big", "wb", {file("wb.gguf", 100)}, 64, 5, ModelRole::writing},
            {"tiny-vision", "Tiny Vision", "v", {file("v.gguf", 3000), file("mmproj-v.gguf", 700)}, 4, 3,
             ModelRole::vision},
        };
        manager = Manager::create(data, options());
    }

    ManagerOptions options() {
        ManagerOptions o;
        o.catalog = rows;
        // This callback and the next read the fixture's members at each call, so assigning `ram`
        // or `free_space` in a test takes effect without a new manager.
        o.ram_gb = [this] { return ram.load(); };
        o.free_bytes = [this](const fs::path&) { return free_space; };
        o.download.connect_timeout = 2s;
        // Short, so that the stall cases fail after about a second, well inside the ten seconds
        // that wait() allows. Tests that need a stall to last set a longer one.
        o.download.read_timeout = 1s;
        return o;
    }

    // One launch of the program: its database file opened anew, a fresh
    // manager on it and the start-up installer, waited for.
    std::shared_ptr<Manager> launch() {
        auto db = db::Db::open(tmp / "clipwren.db");
        EXPECT_TRUE(db.ok()) << db.error().text();
        auto o = options();
        // Only managers made by launch() are given the database, and with it a memory of deleted
        // roles that outlasts them.
        o.settings = db.value();
        auto m = Manager::create(data, std::move(o));
        Manager::install_best(m);
        // Models the installer passed over have no record and are skipped, so the caller gets a
        // manager with no start-up download still running.
        for (const auto& r : rows) {
            if (auto rec = m->record(r.id)) wait(*rec);
        }
        return m;
    }

    // The id must be one of the rows, since the result of the lookup is dereferenced without a
    // check.
    const catalog::CatalogModel& row(const std::string& id) { return *catalog::get_in(rows, id); }
    fs::path final_of(const std::string& id, std::size_t i = 0) {
        return file_path(data, row(id), row(id).files[i].file);
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Plants the true first `n` bytes of the host's body, so that a correct resume ends in a file
    // equal to the whole. The folder is created here because no download may have run yet, and an
    // earlier partial is overwritten.
    void write_part(const std::string& id, std::size_t i, std::size_t n) {
        const auto p = part_path(final_of(id, i));
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << host.files.at(row(id).files[i].file).substr(0, n);
    }
    // Starts through the current `manager`, so a test that replaces it is followed. The record
    // comes back finished, with its error left for the caller to judge, or null if there is none.
    std::shared_ptr<Download> run(const std::string& id) {
        auto r = Manager::start(manager, id);
        EXPECT_TRUE(r.ok()) << r.error();
        auto rec = manager->record(id);
        if (rec) wait(*rec);
        return rec;
    }
    // The writing model downloaded afresh from a host that behaves so, with `part` bytes already on disk.
    std::shared_ptr<Download> run_writing(const FileHost::Behaviour& behaviour, std::size_t part) {
        std::error_code ec;
        // Clears what the case before left, so that each table row starts from exactly its own
        // `part` bytes. The error code keeps a failed removal from throwing.
        fs::remove(part_path(final_of("tiny-writing")), ec);
        if (part > 0) write_part("tiny-writing", 0, part);
        host.set("w.gguf", behaviour);
        return run("tiny-writing");
    }
    // Polls for at most 1000 times 10 ms, about ten seconds. A failed ASSERT leaves only this
    // function, so the caller carries on with the failure already noted.
    static void wait(const Download& d) {
        for (int i = 0; i < 1000 && !d.finished.load(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(d.finished.load());
    }
    ModelView view_of(const std::string& id) {
        for (auto& v : manager->view().models)
            if (v.id == id) return v;
        // An unknown id gives a default view rather than a failure, so the caller's own checks
        // have to catch it.
        return {};
    }

    // Members are destroyed in reverse order: the manager goes first, then the host it downloads
    // from, and the folder last. `data` is built from `tmp`, so it has to stay below it.
    clipwren::testing::TempDir tmp;
    fs::path data = tmp / "data";
    FileHost host;
    std::vector<catalog::CatalogModel> rows;
    // Atomic because the manager may ask for it from a background thread while the test thread
    // holds the fixture.
    std::atomic<std::uint64_t> ram{16};
    std::optional<double> free_space = 1e12;
    std::shared_ptr<Manager> manager;
};

TEST_F(Downloads, FetchesEveryFileAndRenamesItIntoPlace) {
    auto rec = run("tiny-vision");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->error(), std::nullopt);
    // The counter runs over all files of the model: 3000 + 700 bytes.
    EXPECT_EQ(rec->downloaded.load(), 3700u);
    EXPECT_EQ(read(final_of("tiny-vision", 0)), host.files["v.gguf"]);
    EXPECT_EQ(read(final_of("tiny-vision", 1)), host.files["mmproj-v.gguf"]);
    EXPECT_FALSE(fs::exists(part_path(final_of("tiny-vision", 0))));
    auto v = view_of("tiny-vision");
    EXPECT_EQ(v.status, InstallStatus::installed);
    EXPECT_EQ(v.downloaded_bytes, 3700.0);
}

TEST_F(Downloads, ResumesAPartialFileOrStartsOverWhenTheRangeIsIgnored) {
    write_part("tiny-writing", 0, 1234);
    auto rec = run("tiny-writing");
    EXPECT_EQ(rec->error(), std::nullopt);
    EXPECT_EQ(host.seen().back(), "w.gguf bytes=1234-");
    EXPECT_EQ(read(final_of("tiny-writing")), host.files["w.gguf"]);

    // An installed model would make the next start do nothing, so the finished file has to go
    // before each new round.
    fs::remove(final_of("tiny-writing"));
    write_part("tiny-writing", 0, 2000);
    host.set("w.gguf", {FileHost::Mode::ignore_range});
    rec = run("tiny-writing");
    EXPECT_EQ(rec->error(), std::nullopt);
    EXPECT_EQ(read(final_of("tiny-writing")), host.files["w.gguf"]) << "a 200 answer truncates and starts from 0";

    // A server that cannot go on at the right byte gets the whole file asked again, at once.
    fs::remove(final_of("tiny-writing"));
    write_part("tiny-writing", 0, 100);
    host.set("w.gguf", {FileHost::Mode::wrong_start});
    rec = run("tiny-writing");
    EXPECT_EQ(rec->error(), std::nullopt);
    // Two requests were made: the one from byte 100 was answered from 101, and the second asked
    // without a range. The mode only spoils resumed answers, so that second one is whole and
    // correct.
    EXPECT_EQ(host.seen().back(), "w.gguf ");
    EXPECT_EQ(read(final_of("tiny-writing")), host.files["w.gguf"]);
}

TEST_F(Downloads, FailuresAreRecordedWithTheirTexts) {
    // Only the beginning of the text is compared, because the redirect case goes on with a detail
    // inside the brackets that the table does not spell out.
    struct Case {
        const char* name;
        FileHost::Behaviour behaviour;
        std::size_t part;  // bytes already on disk
        std::string error_prefix;
        bool part_kept;
    };
    // What happens to the partial depends on what the answer proved. A refusal says nothing about
    // the bytes on disk and a broken connection leaves good ones, so those stay. A complete body
    // of the wrong size, or a total that differs from the catalog, shows the bytes to be useless,
    // so they go. A 416 to a request without a range is reported instead of retried, as there is
    // nothing to start over from. The stall before any byte leaves an empty partial file behind.
    const std::vector<Case> cases = {
        {"not found", {FileHost::Mode::status, 404}, 100, "The download server refused the file (404 Not Found). Try again later.", true},
        {"range refused without a partial", {FileHost::Mode::status, 416}, 0,
         "The download server refused the file (416 Range Not Satisfiable). Try again later.", false},
        {"server error", {FileHost::Mode::status, 503}, 0, "The download server refused the file (503 Service Unavailable). Try again later.",
         false},
        {"short body", {FileHost::Mode::short_body, 200, 400}, 0,
         "the downloaded file is 400 bytes but 5000 bytes were expected. Try again.", false},
        {"stall past the read time-out", {FileHost::Mode::stall, 200, 600}, 0, "The download stopped before it was complete: the connection to the download server broke. Try again; it goes on where it stopped.",
         true},
        {"stall after the head, before any byte", {FileHost::Mode::stall, 200, 0}, 0,
         "The download stopped before it was complete: the connection to the download server broke. Try again; it goes on where it stopped.", true},
        {"resumed as another file", {FileHost::Mode::other_total}, 100,
         "The download server's file is 10000 bytes, not the 5000 bytes of this model, so it is another file. What "
         "was downloaded of it was removed. Try again later; if this stays, the server no longer offers this model.",
         false},
        {"redirect to plain http", {FileHost::Mode::redirect_http}, 0, "The download could not start (",
         false},
    };
    for (const auto& c : cases) {
        auto rec = run_writing(c.behaviour, c.part);
        ASSERT_TRUE(rec) << c.name;
        ASSERT_TRUE(rec->error()) << c.name;
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(rec->error()->rfind(c.error_prefix, 0), 0u) << c.name << ": " << *rec->error();
        EXPECT_EQ(fs::exists(part_path(final_of("tiny-writing"))), c.part_kept) << c.name;
        EXPECT_FALSE(fs::exists(final_of("tiny-writing"))) << c.name;
        // A failure resumes only from what it left on disk; with nothing there it is one to try again.
        auto v = view_of("tiny-writing");
        // `part_kept` is tested first because file_size would throw for a missing file. The empty
        // partial of the second stall case exists and still counts as not installed.
        EXPECT_EQ(v.status, c.part_kept && fs::file_size(part_path(final_of("tiny-writing"))) > 0
                                ? InstallStatus::paused
                                : InstallStatus::not_installed)
            << c.name;
        EXPECT_EQ(v.error, rec->error()) << c.name;
    }
}

// A server (or a proxy) that sends past the catalog size never fills the
// disk: writing stops at the size, what it left is removed, and the list
// shows a failure to try again, not a pause to resume. A body of exactly the
// size, with or without a length, installs.
TEST_F(Downloads, ABodyPastItsSizeStopsThereAndLeavesNothing) {
    const std::string past =
        "The download server sent more than the model's 5000 bytes, so what it sent cannot be the model and was "
        "removed. Try again later.";
    struct Case {
        const char* name;
        FileHost::Behaviour behaviour;
        std::size_t part;  // bytes already on disk
    };
    // The first length case is the smallest overshoot, 5001 bytes for 5000. The resumed cases show
    // that bytes which were on disk before the answer are thrown away too.
    const Case cases[] = {
        {"endless body", {FileHost::Mode::endless}, 0},
        {"endless body after a resume", {FileHost::Mode::endless}, 1200},
        {"a length past the size", {FileHost::Mode::long_length, 200, 1}, 0},
        {"a length past the size after a resume", {FileHost::Mode::long_length, 200, 4096}, 3000},
    };
    for (const auto& c : cases) {
        auto rec = run_writing(c.behaviour, c.part);
        ASSERT_TRUE(rec && rec->error()) << c.name;
        EXPECT_EQ(*rec->error(), past) << c.name;
        EXPECT_FALSE(fs::exists(part_path(final_of("tiny-writing")))) << c.name;
        EXPECT_FALSE(fs::exists(final_of("tiny-writing"))) << c.name;
        // The progress counter stops at the catalog size as well, so a progress display does not
        // pass 100 percent.
        EXPECT_LE(rec->downloaded.load(), 5000u) << c.name;
        auto v = view_of("tiny-writing");
        EXPECT_EQ(v.status, InstallStatus::not_installed) << c.name;
        EXPECT_EQ(v.downloaded_bytes, 0.0) << c.name;
        EXPECT_EQ(v.error, past) << c.name;
    }
    // The second round resumes: 2100 bytes on disk and 2900 from the host make exactly 5000, with
    // no length in the answer to confirm it.
    for (const std::size_t part : {std::size_t{0}, std::size_t{2100}}) {
        std::error_code ec;
        // Without this the second round would find the model installed by the first and send no
        // request.
        fs::remove(final_of("tiny-writing"), ec);
        if (part > 0) write_part("tiny-writing", 0, part);
        host.set("w.gguf", {FileHost::Mode::unsized});
        auto rec = run("tiny-writing");
        EXPECT_EQ(rec->error(), std::nullopt) << part;
        EXPECT_EQ(read(final_of("tiny-writing")), host.files["w.gguf"]) << part;
        EXPECT_EQ(view_of("tiny-writing").status, InstallStatus::installed) << part;
    }
}

// A full disk says that it is full; the part written so far stays, and once
// there is room the download goes on from it.
TEST_F(Downloads, AFullDiskSaysSoAndTheDownloadGoesOnOnceThereIsRoom) {
    // 64 KB cannot hold the 200000 bytes of the file below, so writing must fail part of the way
    // through.
    SmallDisk disk(data, "64k");
    if (!disk.mounted()) GTEST_SKIP() << "this machine does not allow a small file system to be mounted";
    host.files["big.gguf"] = bytes_of("big.gguf", 200000);
    rows.push_back({"big-writing", "Big Writing", "b", {{"big.gguf", host.url("big.gguf"), 200000}}, 4, 2,
                    ModelRole::writing});
    // The manager from SetUp was made before this row was added. The free space reported to the
    // new one is still 1e12 bytes, so the check before the download passes and it is the write
    // itself that meets the full disk.
    manager = Manager::create(data, options());
    auto rec = run("big-writing");
    ASSERT_TRUE(rec && rec->error());
    EXPECT_EQ(*rec->error(),
              "The disk is full, so the model file could not be written. Free some space on the disk, then try again.");
    const auto part = part_path(final_of("big-writing"));
    // The file system keeps some of the space for itself, so the exact size is not known
    // beforehand; it is measured here and used for the checks below.
    const auto kept = fs::file_size(part);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 200000u);
    auto v = view_of("big-writing");
    EXPECT_EQ(v.status, InstallStatus::paused);
    EXPECT_EQ(v.downloaded_bytes, static_cast<double>(kept));
    EXPECT_EQ(v.error, rec->error());

    ASSERT_TRUE(disk.grow("1m"));
    auto again = run("big-writing");
    EXPECT_EQ(again->error(), std::nullopt);
    // The resume starts at the very byte where the disk ran full, so nothing is lost or fetched
    // twice.
    EXPECT_EQ(host.seen().back(), "big.gguf bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(read(final_of("big-writing")), host.files["big.gguf"]);
}

TEST_F(Downloads, AStalePartialAnsweredWith416StartsOverFromZero) {
    write_part("tiny-writing", 0, 1500);
    host.set("w.gguf", {FileHost::Mode::always_416});
    auto rec = run("tiny-writing");
    EXPECT_EQ(rec->error(), std::nullopt);
    EXPECT_EQ(read(final_of("tiny-writing")), host.files["w.gguf"]);
    auto seen = host.seen();
    // Has to be an ASSERT: with fewer than two entries the unsigned `seen.size() - 2` would wrap
    // round and index out of range.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "w.gguf bytes=1500-");
    EXPECT_EQ(seen.back(), "w.gguf ");
}

TEST_F(Downloads, CompleteOrOversizedPartialFiles) {
    // Exactly complete: moved into place without a request.
    write_part("tiny-writing", 0, 5000);
    auto rec = run("tiny-writing");
    EXPECT_EQ(rec->error(), std::nullopt);
    EXPECT_TRUE(host.seen().empty());
    EXPECT_TRUE(is_installed(data, row("tiny-writing")));
    EXPECT_EQ(read(final_of("tiny-writing")), host.files["w.gguf"]);
    EXPECT_FALSE(fs::exists(part_path(final_of("tiny-writing"))));

    // Already installed: nothing at all happens.
    ASSERT_TRUE(Manager::start(manager, "tiny-writing").ok());
    EXPECT_TRUE(host.seen().empty());

    // Larger than the catalog size: thrown away and fetched whole.
    clipwren::testing::sized_file(part_path(final_of("tiny-speech")), 5000);
    rec = run("tiny-speech");
    EXPECT_EQ(rec->error(), std::nullopt);
    EXPECT_EQ(host.seen().back(), "t.bin ");
    EXPECT_EQ(read(final_of("tiny-speech")), host.files["t.bin"]);
}

TEST_F(Downloads, ASecondFileThatFailsLeavesTheFirstInstalled) {
    host.set("mmproj-v.gguf", {FileHost::Mode::status, 500});
    auto rec = run("tiny-vision");
    ASSERT_TRUE(rec->error());
    EXPECT_TRUE(fs::exists(final_of("tiny-vision", 0)));
    // The first file's 3000 bytes stay counted although the download as a whole failed.
    EXPECT_EQ(rec->downloaded.load(), 3000u);

    host.set("mmproj-v.gguf", {});
    const auto before = host.seen().size();
    auto again = run("tiny-vision");
    // `rec` still holds the old record, so its address cannot have been reused and comparing the
    // pointers is meaningful.
    EXPECT_NE(again, rec) << "a new start replaces the finished record";
    EXPECT_EQ(again->error(), std::nullopt);
    // One more request in total: the file that is already in place is not asked for again.
    ASSERT_EQ(host.seen().size(), before + 1);
    EXPECT_EQ(host.seen().back(), "mmproj-v.gguf ");
}

TEST_F(Downloads, CancelKeepsThePartialAndAStartResumesIt) {
    host.set("w.gguf", {FileHost::Mode::stall, 200, 2500});
    free_space = 1e12;
    // The fixture's one-second read time-out would turn the stall into an error before the cancel,
    // so this test builds a manager with a long one.
    manager = Manager::create(data, [&] {
        ManagerOptions o;
        o.catalog = rows;
        o.free_bytes = [](const fs::path&) { return std::optional<double>(1e12); };
        o.ram_gb = [] { return std::uint64_t{16}; };
        o.download.read_timeout = 30s;  // only the cancel may end it
        return o;
    }());
    ASSERT_TRUE(Manager::start(manager, "tiny-writing").ok());
    auto rec = manager->record("tiny-writing");
    ASSERT_TRUE(rec);
    // Waits up to five seconds for all 2500 bytes, after which the host is silent and the download
    // sits in a blocked read.
    for (int i = 0; i < 500 && rec->downloaded.load() < 2500; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rec->downloaded.load(), 2500u);
    EXPECT_EQ(view_of("tiny-writing").status, InstallStatus::downloading);
    EXPECT_EQ(view_of("tiny-writing").downloaded_bytes, 2500.0);

    // A second start while it runs starts nothing.
    ASSERT_TRUE(Manager::start(manager, "tiny-writing").ok());
    // The same pointer means that the second start neither replaced the record nor, as the next
    // line checks, sent a request.
    EXPECT_EQ(manager->record("tiny-writing"), rec);
    EXPECT_EQ(host.seen().size(), 1u);
    EXPECT_EQ(manager->delete_model("tiny-writing").error(), "Stop the download first.");

    manager->cancel("tiny-writing");
    EXPECT_EQ(view_of("tiny-writing").status, InstallStatus::paused) << "cancel asked, not yet seen";
    // wait() gives up after ten seconds and the read time-out is thirty, so this passes only if
    // the cancel reaches a download blocked in a read.
    wait(*rec);
    EXPECT_EQ(rec->error(), std::nullopt) << "a cancel stores no error";
    const auto part = part_path(final_of("tiny-writing"));
    EXPECT_EQ(fs::file_size(part), 2500u);
    auto v = view_of("tiny-writing");
    EXPECT_EQ(v.status, InstallStatus::paused);
    EXPECT_EQ(v.downloaded_bytes, 2500.0);
    EXPECT_EQ(v.error, std::nullopt);

    host.set("w.gguf", {});
    auto resumed = run("tiny-writing");
    EXPECT_EQ(resumed->error(), std::nullopt);
    EXPECT_EQ(host.seen().back(), "w.gguf bytes=2500-");
    EXPECT_EQ(read(final_of("tiny-writing")), host.files["w.gguf"]);
}

TEST_F(Downloads, StopEndsTheInstallerAndItsDownloadsAndRefusesNewOnes) {
    host.set("w.gguf", {FileHost::Mode::stall, 200, 2500});
    host.set("v.gguf", {FileHost::Mode::stall, 200, 1000});
    manager = Manager::create(data, [&] {
        auto o = options();
        o.download.read_timeout = 60s;  // only the stop may end them
        return o;
    }());
    // The installer works in the background, so the records appear at some later moment; the loop
    // below asks for them again each round and checks for null before reading the counters.
    Manager::spawn_installer(manager);
    std::shared_ptr<Download> writing, vision;
    for (int i = 0; i < 500 && !(writing && vision && writing->downloaded.load() == 2500 &&
                                 vision->downloaded.load() == 1000);
         ++i) {
        std::this_thread::sleep_for(10ms);
        writing = manager->record("tiny-writing");
        vision = manager->record("tiny-vision");
    }
    ASSERT_TRUE(writing && vision);
    ASSERT_EQ(writing->downloaded.load(), 2500u);

    manager->stop();
    for (const auto& rec : {writing, vision}) {
        // Checked without wait(): the downloads must already be finished when stop() returns,
        // although their read time-out is a minute away.
        EXPECT_TRUE(rec->finished.load()) << "stop waits for every download";
        EXPECT_EQ(rec->error(), std::nullopt) << "an exit is not a failed download";
    }
    EXPECT_EQ(fs::file_size(part_path(final_of("tiny-writing"))), 2500u) << "the partial stays for a resume";

    EXPECT_EQ(Manager::start(manager, "tiny-speech").error(), "Clipwren is closing.");
    // Neither a new installer nor a second stop() may cause a request once the manager is stopped,
    // so the count taken here has to hold.
    const auto asked = host.seen().size();
    Manager::spawn_installer(manager);
    manager->stop();
    EXPECT_EQ(host.seen().size(), asked);
    EXPECT_EQ(manager->record("tiny-speech"), nullptr);
}

TEST_F(Downloads, UnknownIdsAndDelete) {
    EXPECT_EQ(Manager::start(manager, "nope").error(), "Unknown model.");
    EXPECT_EQ(manager->delete_model("nope").error(), "Unknown model.");
    // Cancelling an unknown id is silently accepted and leaves no record behind.
    manager->cancel("nope");
    EXPECT_EQ(manager->record("nope"), nullptr);

    // Sets up everything a delete has to clear: a finished first file, a record with an error, a
    // partial second file planted by hand, and a saved selection that names the model.
    host.set("mmproj-v.gguf", {FileHost::Mode::status, 500});
    auto failed = run("tiny-vision");
    ASSERT_TRUE(failed->error());
    write_part("tiny-vision", 1, 10);
    ASSERT_TRUE(save_selection(data, {"tiny-writing", "tiny-vision"}).ok());

    ASSERT_TRUE(manager->delete_model("tiny-vision").ok());
    EXPECT_FALSE(fs::exists(final_of("tiny-vision", 0)));
    EXPECT_FALSE(fs::exists(part_path(final_of("tiny-vision", 1))));
    EXPECT_FALSE(fs::exists(data / "models" / "llm" / "tiny-vision")) << "the empty model folder goes too";
    EXPECT_EQ(manager->record("tiny-vision"), nullptr) << "the stored error goes with the record";
    // Only the deleted model's role is cleared; the writing choice stays, even though that model
    // is not installed.
    EXPECT_EQ(load_selection(data), (Selection{"tiny-writing", std::nullopt}));
    EXPECT_EQ(view_of("tiny-vision").status, InstallStatus::not_installed);
}

TEST_F(Downloads, TheDiskMustHoldTheRestWithRoomToSpare) {
    const auto& w = row("tiny-writing");
    // The rule is the remaining bytes plus five percent, plus 2 GB kept free: 2.1e9 + 2e9 = 4.1e9.
    // Exactly that much is enough, and one byte less is refused.
    const double threshold = 1.05 * 2e9 + 2e9;
    catalog::CatalogModel big = w;
    big.name = "Big";
    EXPECT_EQ(space_refusal(big, 2000000000, threshold), std::nullopt);
    EXPECT_EQ(space_refusal(big, 2000000000, threshold - 1),
              "Not enough free disk space: Big needs about 2.0 GB and 4.1 GB is free.");
    EXPECT_EQ(space_refusal(big, 2000000000, std::nullopt), std::nullopt) << "no disk known: no check";

    // One byte short for 5000 bytes, which need 5250 on top of the 2 GB. Both figures are far
    // below a tenth of a GB, so the text shows 0.0 and 2.0.
    free_space = 2e9 + 1.05 * 5000 - 1;
    EXPECT_EQ(Manager::start(manager, "tiny-writing").error(),
              "Not enough free disk space: Tiny Writing needs about 0.0 GB and 2.0 GB is free.");
    // With 10 bytes on disk, 4990 remain and need 5239.5 bytes with the margin, below the 5249
    // that are there beyond the 2 GB.
    write_part("tiny-writing", 0, 10);  // a partial file lowers the need
    EXPECT_TRUE(Manager::start(manager, "tiny-writing").ok());
    // Waits so that the download does not run on into the teardown of the fixture.
    wait(*manager->record("tiny-writing"));
}

TEST_F(Downloads, InstallBestFetchesTheRecommendedModelsOnly) {
    // Below the 4 GB that both the smaller writing model and the vision model ask for, so no
    // record may appear for either.
    ram = 3;
    Manager::install_best(manager);
    EXPECT_EQ(manager->record("tiny-writing"), nullptr) << "too little memory for every writing model";
    EXPECT_EQ(manager->record("tiny-vision"), nullptr);

    ram = 16;
    clipwren::testing::install_model(data, row("tiny-speech"));
    Manager::install_best(manager);
    auto w = manager->record("tiny-writing");
    auto v = manager->record("tiny-vision");
    ASSERT_TRUE(w && v);
    wait(*w);
    wait(*v);
    // It needs 64 GB and the machine reports 16, so the smaller writing model is chosen.
    EXPECT_EQ(manager->record("tiny-writing-big"), nullptr);
    EXPECT_EQ(manager->record("tiny-speech"), nullptr) << "speech is never installed at start-up";
}

TEST_F(Downloads, StartUpFetchesARoleOnlyWhenItHasNoModelAndTheUserNeverDeletedOne) {
    {
        auto first = launch();
        EXPECT_TRUE(first->record("tiny-writing") && first->record("tiny-vision")) << "a first launch fetches both";
        EXPECT_TRUE(is_installed(data, row("tiny-writing")));
        ASSERT_TRUE(first->delete_model("tiny-writing").ok());
    }
    // Taken after the first launch has finished its downloads; the count must be the same after
    // the two launches that follow.
    const auto fetched = host.seen().size();
    {
        auto second = launch();
        EXPECT_EQ(second->record("tiny-writing"), nullptr) << "the user deleted it: never fetched again";
        EXPECT_EQ(second->record("tiny-vision"), nullptr) << "already installed";
        // Deletes the second role as well, so that the third launch finds no model of either and
        // has only the stored marks to hold it back.
        ASSERT_TRUE(second->delete_model("tiny-vision").ok());
    }
    EXPECT_EQ(launch()->record("tiny-vision"), nullptr);
    EXPECT_EQ(host.seen().size(), fetched) << "no request after the first launch";
    EXPECT_FALSE(is_installed(data, row("tiny-writing")));
    EXPECT_FALSE(is_installed(data, row("tiny-vision")));
    auto db = db::Db::open(tmp / "clipwren.db");
    ASSERT_TRUE(db.ok());
    // The roles are stored as a JSON array in the order in which their models were deleted.
    EXPECT_EQ(db.value().get_setting(kDeletedRolesKey).value(), R"(["writing","vision"])");
}

TEST_F(Downloads, StartUpLeavesARoleAloneWhenAnotherModelOfItIsInstalled) {
    // This model asks for more memory than the machine has, yet it still counts as the role's
    // model. Roles are judged one by one, so vision is fetched all the same.
    clipwren::testing::install_model(data, row("tiny-writing-big"));
    auto m = launch();
    EXPECT_EQ(m->record("tiny-writing"), nullptr) << "the installed writing model is the user's";
    ASSERT_TRUE(m->record("tiny-vision"));
    EXPECT_TRUE(is_installed(data, row("tiny-vision")));
}

TEST_F(Downloads, TheListShowsStatesHardwareAndUse) {
    ram = 16;
    clipwren::testing::install_model(data, row("tiny-writing"));
    // Only the model file of the vision model, and part of its projector.
    clipwren::testing::sized_file(final_of("tiny-vision", 0), 3000);
    write_part("tiny-vision", 1, 100);

    auto list = manager->view();
    // The indexes below rely on the list keeping the order of `rows`.
    ASSERT_EQ(list.models.size(), rows.size());
    const auto& speech = list.models[0];
    EXPECT_EQ(speech.status, InstallStatus::not_installed);
    EXPECT_EQ(speech.downloaded_bytes, 0.0);
    EXPECT_TRUE(speech.fits);
    EXPECT_TRUE(speech.recommended);
    EXPECT_FALSE(speech.in_use);

    const auto& writing = list.models[1];
    EXPECT_EQ(writing.status, InstallStatus::installed);
    // No selection was saved, so the installed model of the role is the one in use.
    EXPECT_TRUE(writing.in_use);
    EXPECT_TRUE(writing.recommended);
    EXPECT_FALSE(list.models[2].fits);
    EXPECT_FALSE(list.models[2].recommended);

    const auto& vision = list.models[3];
    EXPECT_EQ(vision.status, InstallStatus::paused);
    EXPECT_EQ(vision.downloaded_bytes, 3100.0) << "the complete model file counts with the partial projector";
    EXPECT_EQ(vision.size_bytes, 3700.0);
    EXPECT_FALSE(vision.in_use);

    auto j = to_json(list);
    // Comparing the dumped text also fixes the key order and the number forms: memory is an
    // integer, while 1e12 free bytes become the decimal 1000.0. The os and arch values tie this
    // check to 64-bit Linux on x86.
    EXPECT_EQ(j["hardware"].dump(), nlohmann::ordered_json({{"ram_gb", 16}, {"free_disk_gb", 1000.0},
                                                            {"os", "linux"}, {"arch", "x86_64"}})
                                        .dump());
    std::vector<std::string> keys;
    // Collected in iteration order, so the comparison fails if a key is added, dropped or moved.
    for (auto it = j["models"][3].begin(); it != j["models"][3].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "role", "description", "quality", "min_ram_gb",
                                              "size_bytes", "fits", "recommended", "status", "downloaded_bytes",
                                              "error", "in_use"}));
    EXPECT_EQ(j["models"][3]["status"], "paused");
    EXPECT_EQ(j["models"][3]["role"], "vision");
    // Byte counts are written as floating-point numbers, which is why the text ends in ".0".
    EXPECT_EQ(j["models"][3]["size_bytes"].dump(), "3700.0");
    EXPECT_TRUE(j["models"][3]["error"].is_null());

    // Unknown free space is shown as 0.0 in the list, whereas space_refusal treats it as no reason
    // to refuse.
    free_space.reset();
    EXPECT_EQ(manager->view().hardware.free_disk_gb, 0.0);
}

}  // namespace
