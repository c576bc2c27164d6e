/*
 * Sends real requests through http::send and http::stream to servers on loopback and checks what
 * comes back. The fixture's routes echo what they receive, send much data, fall silent or
 * redirect, so a test mostly builds a Request, picks a route and compares the Response or the kind
 * of error. Tests outside the fixture run servers of their own, for TLS, answers that are not
 * HTTP, reused connections and the proxy. Routes are registered before a server starts, and
 * addresses are asked for afterwards, when the port is known.
 */
#include "util/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using clipwren::testing::LoopbackServer;
using clipwren::testing::TempDir;
using namespace std::chrono_literals;

namespace {

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = srv.server();
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Mixed-Case", "Value");
            res.set_content("hello world", "text/plain");
        });
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // The request may carry a Range header, which httplib can act on by itself. Here the
            // handler keeps it as text to echo and answers in full.
            clipwren::testing::serve_ranges_myself(req);
            // A header that was not sent leaves its field empty between the bars, so the client
            // adding or losing one shows in the body.
            std::string out = req.method + "|" + req.get_header_value("Authorization") + "|" +
                              req.get_header_value("X-Token") + "|" + req.get_header_value("Range") + "|" +
                              req.body;
            res.status = 201;
            res.set_content(out, "text/plain");
        });
        s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + "|" + req.body, "text/plain");
        });
        s.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
            std::string out;
            for (const auto& [name, f] : req.files) {
                // Written as name=filename:type:content. A plain text field has no file name or
                // type, which is why the test looks for response_format=::json.
                out += name + "=" + f.filename + ":" + f.content_type + ":" + f.content + ";";
            }
            res.set_content(out, "text/plain");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // A body set this way goes out with its length in the head, so a client can tell its
            // size before reading it.
            res.set_content(std::string(100000, 'x'), "application/octet-stream");
        });
        s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                std::string piece(4096, 'y');
                // Twenty pieces of 4096 bytes make 81920, sent without announcing a length.
                for (int i = 0; i < 20; ++i) sink.write(piece.data(), piece.size());
                sink.done();
                return true;
            });
        });
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                // The client gets the head and five bytes, then nothing until the server is
                // released.
                sink.write("first", 5);
                srv.wait_release();
                sink.done();
                return true;
            });
        });
        s.Get("/slowhead", [this](const httplib::Request&, httplib::Response& res) {
            // Blocks before anything is sent, so the client is left waiting for the head itself.
            srv.wait_release();
            res.set_content("late", "text/plain");
        });
        s.Get("/redirect-http", [this](const httplib::Request&, httplib::Response& res) {
            // The address is built when the request comes in, because the port is not known while
            // the routes are being registered.
            res.set_redirect(srv.url("/hello"));
        });
        srv.start();
    }

    LoopbackServer srv;
};

// Linux lists the files mapped into a process in this file, so a library opened at run time
// appears there by name.
bool curl_mapped() {
    std::ifstream maps("/proc/self/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return mapped.find("libcurl.so") != std::string::npos;
}

// The program is not linked against libcurl; the first request opens it. (Each test runs
// in a process of its own, so nothing before this one has sent a request.)
TEST_F(HttpTest, LibcurlIsOpenedAtTheFirstRequest) {
    ASSERT_FALSE(curl_mapped());
    http::Request req;
    req.url = srv.url("/hello");
    auto r = http::send(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, "hello world");
    EXPECT_TRUE(curl_mapped());
}

TEST_F(HttpTest, CollectsBodyStatusAndLowerCasedHeaders) {
    http::Request req;
    req.url = srv.url("/hello");
    auto r = http::send(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello world");
    // The server sent X-Mixed-Case. The lookup finds it under either spelling, so callers need not
    // know how names are stored.
    EXPECT_EQ(r->header("x-mixed-case").value_or(""), "Value");
    EXPECT_EQ(r->header("X-MIXED-CASE").value_or(""), "Value");
    // The stored names are checked directly, since header() ignores case and would hide a name
    // kept in capitals.
    bool all_lower = true;
    for (const auto& [k, v] : r->headers)
        for (char c : k) all_lower = all_lower && !(c >= 'A' && c <= 'Z');
    EXPECT_TRUE(all_lower);
}

TEST_F(HttpTest, SendsMethodBodyHeadersBasicAuthAndRange) {
    http::Request req;
    req.method = http::Method::post;
    req.url = srv.url("/echo");
    req.body = "payload";
    req.headers.push_back({"X-Token", "s3cret", true});
    req.basic_auth = http::BasicAuth{"user", "pass"};
    // A start without an end asks for everything from that byte on and is sent as bytes=1234-.
    req.range_start = 1234;
    auto r = http::send(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 201);
    // "dXNlcjpwYXNz" is user:pass in base64.
    EXPECT_EQ(r->body, "POST|Basic dXNlcjpwYXNz|s3cret|bytes=1234-|payload");

    // A new request, so that none of the headers, credentials or range above carry over.
    http::Request put;
    put.method = http::Method::put;
    put.url = srv.url("/echo");
    put.body = "data";
    auto p = http::send(put);
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(p->body, "PUT|data");
}

TEST_F(HttpTest, SendsMultipartFormWithFilePart) {
    TempDir dir;
    {
        // The stream is a temporary and closes at once, so the file is complete when the request
        // reads it.
        std::ofstream(dir / "clip.wav", std::ios::binary) << "RIFFDATA";
    }
    http::Request req;
    req.method = http::Method::post;
    req.url = srv.url("/form");
    req.form.push_back(http::FormPart::text("response_format", "json"));
    req.form.push_back(http::FormPart::from_file("file", dir / "clip.wav", "audio/wav"));
    req.form.push_back(http::FormPart::from_data("blob", "abc", "b.bin"));
    auto r = http::send(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Each part is searched for on its own, because the order in the answer is that of the
    // server's map. The blob is compared only up to its type, as the test gives it none.
    EXPECT_NE(r->body.find("response_format=::json;"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("file=clip.wav:audio/wav:RIFFDATA;"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("blob=b.bin:"), std::string::npos) << r->body;

    // A copy of the request that worked with its form replaced, so the file that does not exist is
    // the only cause of failure.
    http::Request missing = req;
    missing.form = {http::FormPart::from_file("file", dir / "nope.wav")};
    EXPECT_FALSE(http::send(missing).ok());
}

TEST_F(HttpTest, StreamsPiecesAfterTheHead) {
    http::Request req;
    req.url = srv.url("/chunked");
    // Zero stands for no head yet, which lets the second callback notice a piece that comes too
    // early.
    long seen_status = 0;
    std::size_t total = 0;
    int pieces_before_head = 0;
    auto r = http::stream(
        req,
        [&](const http::Response& head) {
            seen_status = head.status;
            return true;
        },
        [&](std::string_view piece) {
            if (seen_status == 0) ++pieces_before_head;
            total += piece.size();
            return true;
        });
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(pieces_before_head, 0);
    // Bytes are counted and not pieces, since the transfer may split or join what the server
    // wrote.
    EXPECT_EQ(total, 20u * 4096u);
    // The data went to the callback, so the response is not meant to hold a second copy of it.
    EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpTest, ErrorKinds) {
    // Each block below builds a request that would work but for one limit, signal or address, and
    // names the kind of error expected. They are all sent in the loop at the end.
    struct Case {
        const char* name;
        http::Request req;
        http::ErrorKind kind;
    };
    auto make = [&](std::string path) {
        http::Request r;
        r.url = srv.url(path);
        return r;
    };
    std::vector<Case> cases;
    {
        auto r = make("/big");
        // The head announces 100000 bytes, so this limit can be applied before the body is read.
        r.max_response_bytes = 1000;
        cases.push_back({"size cap with a length", r, http::ErrorKind::too_large});
    }
    {
        auto r = make("/chunked");
        // No length is announced, so the bytes must be counted as they come: two pieces make 8192
        // and the third passes the limit.
        r.max_response_bytes = 10000;
        cases.push_back({"size cap without a length", r, http::ErrorKind::too_large});
    }
    {
        auto r = make("/stall");
        // The first bytes do arrive, so the time-out has to measure the silence after them and not
        // just the wait for an answer.
        r.stall_timeout = 150ms;
        cases.push_back({"stall after the first bytes", r, http::ErrorKind::timeout});
    }
    {
        auto r = make("/slowhead");
        r.stall_timeout = 150ms;
        cases.push_back({"stall before the head", r, http::ErrorKind::timeout});
    }
    {
        auto r = make("/slowhead");
        // Limits the whole request, where the case before it limits the time without data. Both
        // report the same kind.
        r.total_timeout = 150ms;
        cases.push_back({"total time-out", r, http::ErrorKind::timeout});
    }
    {
        // The request keeps a pointer to the flag and is sent after this block has ended, so the
        // flag must be static. It is already set when the transfer begins.
        static std::atomic<bool> flag{true};
        auto r = make("/slowhead");
        r.cancel_flag = &flag;
        cases.push_back({"cancel flag", r, http::ErrorKind::aborted});
    }
    {
        auto r = make("/stall");
        r.cancelled = [] { return true; };
        cases.push_back({"cancel callback", r, http::ErrorKind::aborted});
    }
    {
        auto r = make("/redirect-http");
        // The target is a plain http address on a server that does answer, so the failure comes
        // from the rule and not from the connection.
        r.redirects = http::Redirects::https_only;
        cases.push_back({"redirect to plain http refused", r, http::ErrorKind::other});
    }
    {
        http::Request r;
        // A port that was free a moment ago: nothing listens there.
        LoopbackServer gone;
        // Starting and stopping a server is how the test gets a port number that nothing uses any
        // more.
        int port = gone.start();
        gone.stop();
        r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
        r.connect_timeout = 2s;
        cases.push_back({"connection refused", r, http::ErrorKind::connect});
    }
    for (auto& c : cases) {
        auto r = http::send(c.req);
        ASSERT_FALSE(r.ok()) << c.name;
        // The kinds are compared as numbers so that a failed check prints something readable.
        EXPECT_EQ(static_cast<int>(r.error().kind), static_cast<int>(c.kind)) << c.name << ": " << r.error().message;
        EXPECT_FALSE(r.error().message.empty()) << c.name;
    }
}

TEST_F(HttpTest, CallbacksCanStopTheTransfer) {
    http::Request req;
    req.url = srv.url("/chunked");
    // Returning false from the piece callback ends the transfer, and the caller sees the same kind
    // of error as for a cancelled request.
    auto by_chunk = http::stream(
        req, [](const http::Response&) { return true; }, [](std::string_view) { return false; });
    ASSERT_FALSE(by_chunk.ok());
    EXPECT_EQ(by_chunk.error().kind, http::ErrorKind::aborted);

    int chunks = 0;
    auto by_head = http::stream(
        req, [](const http::Response&) { return false; },
        [&](std::string_view) {
            ++chunks;
            return true;
        });
    ASSERT_FALSE(by_head.ok());
    EXPECT_EQ(by_head.error().kind, http::ErrorKind::aborted);
    // A refusal at the head must take effect before the body, so the second callback may not run
    // at all.
    EXPECT_EQ(chunks, 0);
}

TEST_F(HttpTest, RedirectsAreNotFollowedByDefault) {
    http::Request req;
    req.url = srv.url("/redirect-http");
    auto r = http::send(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Without leave to follow it, a redirect is an ordinary answer: the call succeeds, and the
    // target is left in the location header.
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("location").value_or(""), srv.url("/hello"));
}

TEST(HttpTls, FollowsRedirectToHttps) {
    TempDir dir;
    const auto cert = dir / "cert.pem";
    const auto key = dir / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    clipwren::testing::BasicLoopbackServer<httplib::SSLServer> tls(cert.c_str(), key.c_str());
    tls.server().Get("/file", [](const httplib::Request& req, httplib::Response& res) {
        clipwren::testing::serve_ranges_myself(req);
        res.status = 206;
        // Sends back the range it was asked for, which shows that the header is sent again after
        // the redirect.
        res.set_content("tls:" + req.get_header_value("Range"), "text/plain");
    });
    tls.start();
    // The first address is plain http on purpose: https_only limits where a redirect may lead, not
    // where the request starts. Being declared after tls, this server goes first, and its handler
    // refers to tls.
    LoopbackServer plain;
    plain.server().Get("/start", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(tls.url("/file"));
    });
    plain.start();

    http::Request req;
    req.url = plain.url("/start");
    req.redirects = http::Redirects::https_only;
    // The certificate is signed with its own key, so it must be named as the authority before the
    // client accepts it.
    req.ca_file = cert;
    req.range_start = 7;
    auto r = http::send(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body, "tls:bytes=7-");
}

// A server on loopback that answers every connection with these bytes, not HTTP.
class RawAnswer {
public:
    // The port is left at zero, so the system picks a free one, and getsockname then tells which.
    explicit RawAnswer(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            // ASSERT cannot be used in a constructor, so the failure is recorded and the thread is
            // never started. The destructor allows for that.
            ADD_FAILURE() << "no loopback socket";
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                // This is how the loop ends: the destructor shuts the socket down, and the waiting
                // accept returns with an error.
                if (c < 0) return;
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);  // the request, up to its first piece
                (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // The shutdown wakes a thread that is blocked in accept, which closing alone need not do, and
    // the join would then wait for ever.
    ~RawAnswer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// An answer that is not HTTP at all (a network's sign-in page spoken in
// something else, garbled bytes) says so, for downloads and the update
// check too; only a refused redirect says that it was one.
TEST_F(HttpTest, AnAnswerThatIsNotHttpSaysSo) {
    const std::string not_http = "the server's answer is not HTTP, as a network's sign-in page or a broken connection may send: ";
    // The second text is given its length because it has a zero byte in it, where a plain literal
    // would end. The third begins like HTTP but has no number for a status.
    for (const std::string& answer : {std::string("Welcome to the hotel network. Please log in.\r\n"),
                                     std::string("\x16\x03\x01\x02\x00garbled", 10), std::string("HTTP/1.1 abc\r\n\r\n")}) {
        RawAnswer raw(answer);
        // Each answer is tried with and without the redirect rule, since only that rule could make
        // a broken answer look like a refused redirect.
        for (const auto redirects : {http::Redirects::none, http::Redirects::https_only}) {
            http::Request r;
            r.url = raw.url("/file");
            r.redirects = redirects;
            r.connect_timeout = 5s;
            auto got = http::send(r);
            ASSERT_FALSE(got.ok()) << answer;
            EXPECT_EQ(got.error().message.rfind(not_http, 0), 0u) << got.error().message;
            EXPECT_EQ(got.error().message.find("redirect"), std::string::npos) << got.error().message;
        }
    }
    http::Request r;
    r.url = srv.url("/redirect-http");
    r.redirects = http::Redirects::https_only;
    auto refused = http::send(r);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message.rfind("refused to follow a redirect to an address that is not https (", 0), 0u)
        << refused.error().message;
    // An address of another scheme never reached a server.
    r.url = "ftp://127.0.0.1/file";
    auto other = http::send(r);
    ASSERT_FALSE(other.ok());
    // The request still has the https-only rule from above. The message may not blame the answer,
    // as there was none.
    EXPECT_EQ(other.error().message.find("not HTTP"), std::string::npos) << other.error().message;
}

// The one rule of whether two addresses name the same server, and with a
// path the same site under it.
TEST(HttpSameServer, SchemeHostPortAndPath) {
    struct Row {
        const char* a;
        const char* b;
        bool with_path, same;
    };
    const Row rows[] = {
        {"https://blog.example.com/api", "https://BLOG.example.com:443/other", false, true},
        {"https://blog.example.com/api", "https://blog.example.com/other", true, false},
        {"https://blog.example.com", "https://blog.example.com/", true, true},
        {"https://blog.example.com/de", "https://blog.example.com/de?lang=x", true, true},
        {"https://blog.example.com", "http://blog.example.com", false, false},
        {"https://blog.example.com", "https://blog.example.com:8443", false, false},
        {"https://blog.example.com", "https://blog.example.org", false, false},
        {"http://127.0.0.1:8080/a", "http://localhost:8080/a", false, false},
        {"http://[::1]:80/a", "http://[::1]/a", true, true},
        {"https://blog.example.com", "blog.example.com", false, false},
        {"", "", false, false},
    };
    for (const auto& r : rows) EXPECT_EQ(http::same_server(r.a, r.b, r.with_path), r.same) << r.a << " | " << r.b;
}

TEST(HttpReason, StandardPhrases) {
    EXPECT_EQ(http::reason_phrase(404), "Not Found");
    EXPECT_EQ(http::reason_phrase(416), "Range Not Satisfiable");
    EXPECT_EQ(http::reason_phrase(599), "");
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    // A status without a phrase gives the number alone, with no space after it.
    EXPECT_EQ(http::status_text(599), "599");
}

TEST(HttpReuse, CallsReuseTheirConnection) {
    std::set<int> ports;
    std::mutex mu;
    LoopbackServer keeping;
    // Five requests are allowed on a connection and three are sent, so the server has no reason to
    // close it in between.
    keeping.server().set_keep_alive_max_count(5);
    keeping.server().set_keep_alive_timeout(1);
    keeping.server().Get("/port", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        // The client's port stands for the connection: a new connection would come from another
        // port and add a second entry to the set.
        ports.insert(req.remote_port);
        res.set_content("ok", "text/plain");
    });
    keeping.start();
    for (int i = 0; i < 3; ++i) {
        http::Request req;
        req.url = keeping.url("/port");
        ASSERT_TRUE(http::send(req).ok());
    }
    EXPECT_EQ(ports.size(), 1u) << "each call opened a new connection";
}

// Any address of 127.0.0.0/8 is reached directly, whatever proxy the environment names.
TEST(HttpProxy, EveryLoopbackAddressBypassesTheProxy) {
    httplib::Server server;
    // The server closes the connection after one answer, so an idle one does not hold up the stop
    // at the end.
    server.set_keep_alive_max_count(1);
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    // Binding comes before the thread starts, so the port is known here and can be checked.
    const int port = server.bind_to_any_port("127.0.0.2");
    ASSERT_GT(port, 0);
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    http::Request req;
    req.url = "http://127.0.0.2:" + std::to_string(port) + "/";
    // The proxy variable is set just for this call and removed right after it, before a failed
    // check could leave the test.
    auto r = http::send(req);
    ::unsetenv("http_proxy");
    // The server is stopped and the thread joined before the ASSERT below, because returning with
    // a running thread would end the whole process.
    server.stop();
    t.join();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, "direct");
}

}  // namespace
