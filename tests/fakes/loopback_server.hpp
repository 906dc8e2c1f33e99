#pragma once
// What the loopback fakes share (the lyric player, the relay, the lyric services): a listening
// socket on a loopback address (an ephemeral port unless one is named), bound and listening once
// it is made, so its port is known at once; an event loop on a thread of its own, so a fake never
// shares the loop of the code under test; the accept loop, which counts every connection and then
// holds it unanswered while the fake stalls or hands it to the fake's own session; the records of
// what a fake received; and the stop. Each fake keeps its own protocol and switches.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace qd::test {

// What a fake received, in order: added to on the fake's thread, read on the test's.
template <class T> class recording {
public:
    void add(T item) {
        {
            std::lock_guard lk(mu_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }
    std::vector<T> all() const {
        std::lock_guard lk(mu_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }
    void clear() {
        std::lock_guard lk(mu_);
        items_.clear();
    }
    // Until at least `n` were received; false after the time-out.
    bool wait_size(std::size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock lk(mu_);
        return changed_.wait_for(lk, timeout, [&] { return items_.size() >= n; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<T> items_;
};

class loopback_server {
public:
    using tcp = boost::asio::ip::tcp;
    // Makes the session of one accepted connection; called on the fake's thread as it is
    // accepted, the session then spawned there.
    using session_maker = std::function<boost::asio::awaitable<void>(tcp::socket)>;

    // Listens on `address`:`port` (0: an ephemeral port) at once; accepts from start().
    explicit loopback_server(const std::string& address = "127.0.0.1", int port = 0);
    ~loopback_server(); // stop()
    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;

    int port() const { return port_; }
    const std::string& address() const { return address_; }
    // The fake's own loop: its sessions, timers and streams live on it.
    boost::asio::io_context& loop() { return loop_; }

    // Accepted connections are held unanswered (never read, never closed) while this is set.
    // Before start() only.
    void stall(bool stalled) { stall_ = stalled; }
    // Starts the accept loop and the fake's thread.
    void start(session_maker session);
    // TCP connections accepted so far.
    int connections() const { return accepted_.load(); }

    // Runs f on the fake's thread, after what was asked of it before.
    template <class F> void post(F f) { boost::asio::post(loop_, std::move(f)); }

    // Ends the fake at once, whatever its peers still do: the loop stops and its thread is
    // joined; the sessions' frames go with the loop. The fake calls this first in its own end,
    // so that nothing of it is touched from the fake's thread afterwards. Idempotent.
    void stop();

private:
    boost::asio::awaitable<void> accept_loop();

    // First: destroyed last, after every socket of the fake that was made on it.
    boost::asio::io_context loop_;
    tcp::acceptor acceptor_;
    std::string address_;
    int port_ = 0;
    bool stall_ = false;
    session_maker session_;
    std::atomic<int> accepted_{0};
    std::vector<tcp::socket> stalled_; // on the fake's thread
    std::thread thread_;
};

} // namespace qd::test
