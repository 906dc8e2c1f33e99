// The peer that the monitor rows are read against: a fan-out with nothing in it but the system
// calls that a fan-out needs, driven by the same client as the service.
//
// It takes the WebSocket upgrade on "/api/monitor" (a snapshot frame, then nothing read from the
// page but its end) and "POST /api/effect-state", whose body goes to every page as one text
// frame before the 200 is sent. The pages are split into fixed shares, one per sender thread, as
// many threads as the service gives its pages. A page whose socket does not take a whole frame
// leaves its share: the peer keeps no backlog, so it measures only what reaching every page
// costs on this machine. Loopback only; every input is bounded.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <bench_common.hpp>
#include <http/websocket.hpp>

namespace qd::bench {

namespace {

constexpr std::size_t REQUEST_LIMIT = 64 * 1024; // a connection's unanswered bytes
constexpr std::size_t PAGE_LIMIT = 4096;         // pages at once; more are refused
constexpr std::size_t SHARE_BACKLOG = 4096;      // frames waiting for one sender thread

// A whole text frame as a server sends it, its header written by the service's own encoder.
std::string text_frame(std::string payload) {
    const http::ws_frame f(std::make_shared<const std::string>(std::move(payload)));
    return std::string(reinterpret_cast<const char*>(f.head.data()), f.head_size) + *f.payload;
}

std::string accept_key(const std::string& key) {
    const std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The value of a header in a request head, or empty (names as the bench's clients write them).
std::string header(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const auto p = head.find(key);
    if (p == std::string::npos)
        return {};
    const auto from = p + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

// One sender thread's pages and the frames waiting for it.
struct share {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::shared_ptr<const std::string>> frames; // guarded by mu
    std::vector<int> joining;                              // guarded by mu

    void add(std::shared_ptr<const std::string> f) {
        {
            std::lock_guard lk(mu);
            if (frames.size() >= SHARE_BACKLOG)
                return;
            frames.push_back(std::move(f));
        }
        wake.notify_one();
    }

    void run() {
        std::vector<int> pages;
        std::unique_lock lk(mu);
        while (true) {
            wake.wait(lk, [&] { return !frames.empty(); });
            auto f = std::move(frames.front());
            frames.pop_front();
            pages.insert(pages.end(), joining.begin(), joining.end());
            joining.clear();
            lk.unlock();
            std::erase_if(pages, [&](int fd) {
                const ssize_t n = ::send(fd, f->data(), f->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                return n != static_cast<ssize_t>(f->size());
            });
            lk.lock();
        }
    }
};

struct connection {
    std::string in;
    bool page = false;
};

unsigned share_count() {
    const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    return std::min(4u, hw - 1);
}

// A connection's answer; false when it could not be sent. Answers are small and the bench's
// clients read them, so the socket has room for one; one that has not counts as failed.
bool answer(int fd, const std::string& s) {
    try {
        send_all(fd, s);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

class peer {
public:
    peer() : shares_(share_count()) {
        for (auto& s : shares_) {
            s = std::make_unique<share>();
            std::thread([p = s.get()] { p->run(); }).detach();
        }
    }

    int listen_loopback() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 512) != 0)
            return -1;
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        watch(listener_);
        return ntohs(a.sin_port);
    }

    void run() {
        epoll_event events[64];
        while (true) {
            const int k = ::epoll_wait(epoll_, events, 64, -1);
            for (int i = 0; i < k; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_)
                    accept_all();
                else
                    readable(fd);
            }
        }
    }

private:
    void watch(int fd) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }

    void accept_all() {
        int fd;
        while ((fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conns_[fd] = connection{};
            watch(fd);
        }
    }

    // A page's socket is never closed while the peer runs: a sender thread may still hold its
    // number, which must not come to name another connection.
    void forget(int fd, bool page) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        conns_.erase(fd);
        if (!page)
            ::close(fd);
    }

    void readable(int fd) {
        auto it = conns_.find(fd);
        if (it == conns_.end())
            return;
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        connection& c = it->second;
        if (n <= 0) {
            forget(fd, c.page);
            return;
        }
        if (c.page)
            return; // what a page sends is of no interest
        c.in.append(buf, static_cast<std::size_t>(n));
        if (!answer_requests(fd, c) || c.in.size() > REQUEST_LIMIT)
            forget(fd, c.page);
    }

    // Answers every whole request in `c.in`; false when the connection is to be dropped.
    bool answer_requests(int fd, connection& c) {
        while (!c.page) {
            const auto end = c.in.find("\r\n\r\n");
            if (end == std::string::npos)
                return true;
            const std::string head = c.in.substr(0, end + 2);
            const std::size_t length =
                std::strtoull(header(head, "Content-Length").c_str(), nullptr, 10);
            if (length > REQUEST_LIMIT)
                return false;
            if (c.in.size() < end + 4 + length)
                return true;
            const std::string body = c.in.substr(end + 4, length);
            c.in.erase(0, end + 4 + length);
            if (head.rfind("GET /api/monitor ", 0) == 0) {
                if (pages_ >= PAGE_LIMIT)
                    return false;
                const std::string key = header(head, "Sec-WebSocket-Key");
                if (key.empty())
                    return false;
                const std::string reply = "HTTP/1.1 101 Switching Protocols\r\n"
                                          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Accept: " +
                                          accept_key(key) + "\r\n\r\n" +
                                          text_frame(R"({"kind":"snapshot"})");
                if (!answer(fd, reply))
                    return false;
                c.page = true;
                c.in.clear();
                share& s = *shares_[pages_++ % shares_.size()];
                std::lock_guard lk(s.mu);
                s.joining.push_back(fd);
                return true;
            }
            std::string status = "404 Not Found", body_out = R"({"error":"not found"})";
            if (head.rfind("POST /api/effect-state ", 0) == 0) {
                auto f = std::make_shared<const std::string>(
                    text_frame(R"({"kind":"effect_state","state":)" + body + "}"));
                for (auto& s : shares_)
                    s->add(f);
                status = "200 OK";
                body_out = R"({"ok":true})";
            }
            if (!answer(fd, "HTTP/1.1 " + status +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body_out.size()) + "\r\n\r\n" + body_out))
                return false;
        }
        return true;
    }

    std::vector<std::unique_ptr<share>> shares_;
    std::unordered_map<int, connection> conns_;
    std::size_t pages_ = 0;
    int listener_ = -1;
    int epoll_ = -1;
};

} // namespace

int cmd_fanout_peer(const std::string& port_file) {
    peer p;
    const int port = p.listen_loopback();
    if (port < 0) {
        std::perror("fanout-peer: listen");
        return 1;
    }
    { std::ofstream(port_file + ".tmp") << port << "\n"; }
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
    p.run(); // until SIGTERM
    return 0;
}

} // namespace qd::bench
