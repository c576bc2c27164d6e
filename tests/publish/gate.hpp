/*
 * One thread accepts connections and gives each a worker, which reads requests one after another,
 * asks the callback for the fate of each, fetches the answer over a new connection to the site and
 * writes it back. The callback runs on the worker threads without a lock, so one that keeps state
 * must cope with calls from several connections at once. One mutex guards the open sockets, the
 * workers and the list of cut requests. Destruction stops the accepting first and ends the
 * connections after it.
 */
#pragma once
// A gate on 127.0.0.1 in front of a site that keeps connections open as a
// real proxy does (HTTP/1.1 keep-alive), hands every request on, and, when
// told to, closes a connection after handing a request on without sending
// one byte of the answer: what a link that dies at that moment looks like.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clipwren::testing {

class CuttingGate {
public:
    struct Seen {
        std::string method, target;
        int on_connection = 0;  // how many requests that connection carried before
    };
    // What becomes of a request: handed on and answered, handed on and the
    // connection closed without an answer, or the connection closed at once.
    enum class Fate { pass, cut, drop };
    using Cut = std::function<Fate(const Seen&)>;

    CuttingGate(std::string site_base, Cut cut) : site_(std::move(site_base)), cut_(std::move(cut)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, so the system picks a free one; getsockname then fills in the
        // number that base() reports.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket is listening and the port is known.
        accepter_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                // A connection that slips in while the gate is stopping is closed here and gets no
                // worker.
                if (c < 0 || stopping_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                std::lock_guard lk(mu_);
                open_.push_back(c);
                workers_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    ~CuttingGate() {
        // Set before the shutdown, so that the accepting thread finds it when accept wakes up.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Joined before the workers are collected: from here on no new one can be added.
        accepter_.join();
        std::vector<std::thread> workers;
        {
            // Connections the client keeps open end now.
            std::lock_guard lk(mu_);
            // Only shut down, which wakes a worker waiting in recv; closing the socket stays the
            // worker's job.
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
            // The threads are taken out and joined without the lock, because a worker needs that
            // lock in close_quietly and would otherwise never finish.
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
    }
    CuttingGate(const CuttingGate&) = delete;
    CuttingGate& operator=(const CuttingGate&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The requests that were cut or dropped, in order.
    std::vector<Seen> cut() {
        std::lock_guard lk(mu_);
        return cut_seen_;
    }

private:
    void serve(int c) {
        timeval limit{60, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Outlives one request: bytes that arrive past the end of a body are the start of the next
        // request.
        std::string in;
        int carried = 0;
        for (;;) {
            std::size_t head_end;
            while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
                if (!read_more(c, in)) return close_quietly(c);
            }
            const std::string head = in.substr(0, head_end);
            std::size_t length = 0;
            std::string type;
            httplib::Headers headers;
            std::size_t line_end = head.find("\r\n");
            const std::string request_line = head.substr(0, line_end);
            // line_end stands on the line break before the next header. After the last header no
            // further break is found, and npos ends the loop.
            while (line_end != std::string::npos && line_end < head.size()) {
                const std::size_t next = head.find("\r\n", line_end + 2);
                const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
                line_end = next;
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon), value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // Header names are compared in lower case, since HTTP ignores their case.
                std::string lower;
                for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (lower == "content-length") length = std::stoul(value);
                // Kept out of the copied headers because Post takes the type as an argument of its
                // own.
                if (lower == "content-type") type = value;
                // Every other header but those of this hop goes on.
                else if (lower != "host" && lower != "content-length" && lower != "connection" && lower != "expect" &&
                         lower != "transfer-encoding" && lower != "keep-alive")
                    headers.emplace(name, value);
            }
            // The 4 is the blank line after the head: with a head of 100 bytes and a body of 20,
            // the request is complete at 124.
            while (in.size() < head_end + 4 + length) {
                if (!read_more(c, in)) return close_quietly(c);
            }
            const std::string body = in.substr(head_end + 4, length);
            in.erase(0, head_end + 4 + length);
            const auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
            // The target lies between the first and the last space: in "POST /a HTTP/1.1" these
            // are at 4 and 7, which gives "/a". The count is raised after it is read, so the first
            // request on a connection has 0.
            Seen seen{request_line.substr(0, sp1), request_line.substr(sp1 + 1, sp2 - sp1 - 1), carried++};

            const Fate fate = cut_(seen);
            // Noted before the connection closes, so a client that has seen the break finds the
            // request in cut().
            if (fate != Fate::pass) {
                std::lock_guard lk(mu_);
                cut_seen_.push_back(seen);
            }
            // Leaves before the site is asked, so the site never learns of this request.
            if (fate == Fate::drop) return close_quietly(c);
            // Only the port after the last colon of the base is used; the site is taken to be on
            // this machine.
            httplib::Client upstream("127.0.0.1", std::stoi(site_.substr(site_.rfind(':') + 1)));
            upstream.set_read_timeout(60, 0);
            httplib::Result got = seen.method == "GET" ? upstream.Get(seen.target, headers)
                                                       : upstream.Post(seen.target, headers, body, type);
            // By now the call to the site is over, so the site may have acted on a request whose
            // sender gets no answer.
            if (fate == Fate::cut) return close_quietly(c);
            std::string answer;
            if (!got) {
                // The site gave no answer at all; the client gets a 502 and the connection stays
                // open.
                answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
            } else {
                // Status, content type and body are all that goes back, with the length counted
                // anew from the body; other headers of the site are not passed on.
                answer = "HTTP/1.1 " + std::to_string(got->status) + " X\r\nContent-Type: " +
                         got->get_header_value("Content-Type") + "\r\nContent-Length: " +
                         std::to_string(got->body.size()) + "\r\n\r\n" + got->body;
            }
            for (std::size_t sent = 0; sent < answer.size();) {
                // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                // client that has gone into an error here instead of a signal that ends the test
                // program.
                const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return close_quietly(c);
                sent += static_cast<std::size_t>(n);
            }
        }
    }
    bool read_more(int c, std::string& in) {
        char buf[16384];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // Zero means the client closed; a negative value is an error or the 60 seconds of silence
        // set in serve.
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    void close_quietly(int c) {
        // Closing and forgetting the socket happen under one lock, so the destructor cannot shut
        // down a number the system has since given to another socket.
        std::lock_guard lk(mu_);
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
        std::erase(open_, c);
    }

    std::string site_;
    Cut cut_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accepter_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    std::vector<Seen> cut_seen_;
};

}  // namespace clipwren::testing
