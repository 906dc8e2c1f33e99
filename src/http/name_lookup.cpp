#include <http/name_lookup.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <netdb.h>
#include <pthread.h>

namespace qd::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What the lookup's thread hands back: written before `done` is set, read after it is seen.
struct lookup_state {
    std::atomic<bool> done{false};
    boost::system::error_code error;
    std::vector<tcp::endpoint> found;
};

void look_up(const std::shared_ptr<lookup_state>& st, const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG; // no address of a family the machine cannot reach
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc == EAI_SYSTEM) {
        st->error = boost::system::error_code(errno, boost::system::system_category());
    } else if (rc != 0) {
        st->error = boost::system::error_code(rc, asio::error::get_addrinfo_category());
        if (rc == EAI_NONAME || rc == EAI_NODATA)
            st->error = asio::error::host_not_found;
        else if (rc == EAI_AGAIN)
            st->error = asio::error::host_not_found_try_again;
    } else {
        for (const addrinfo* p = res; p; p = p->ai_next) {
            tcp::endpoint e;
            if (p->ai_addrlen > e.capacity())
                continue;
            std::copy_n(reinterpret_cast<const char*>(p->ai_addr), p->ai_addrlen,
                        reinterpret_cast<char*>(e.data()));
            e.resize(p->ai_addrlen);
            st->found.push_back(e);
        }
        ::freeaddrinfo(res);
        if (st->found.empty())
            st->error = asio::error::host_not_found;
    }
    st->done.store(true, std::memory_order_release);
}

void abort_if_cancelled(asio::cancellation_type_t asked, const std::string& host) {
    if (asked != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted, "resolving " + host);
}

} // namespace

asio::awaitable<std::vector<tcp::endpoint>> lookup_host(std::string host, std::uint16_t port,
                                                        std::chrono::milliseconds limit) {
    // A caller that gave up before the lookup began starts no thread.
    abort_if_cancelled((co_await asio::this_coro::cancellation_state).cancelled(), host);
    boost::system::error_code literal_error;
    const auto literal = asio::ip::make_address(host, literal_error);
    if (!literal_error)
        co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

    auto st = std::make_shared<lookup_state>();
    std::thread([st, host, port] {
        pthread_setname_np(pthread_self(), "name-lookup");
        look_up(st, host, port);
    }).detach();

    // The thread posts nothing to the loop, which may be gone by the time a slow lookup ends:
    // the caller looks for the answer instead, often at first and then less so. It yields once
    // before the first look, so a cancellation already on its way to the loop is seen before an
    // answer is handed back, however fast the lookup was.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    asio::steady_timer wait(ex);
    auto pause = std::chrono::microseconds(250);
    while (!st->done.load(std::memory_order_acquire)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw boost::system::system_error(asio::error::timed_out, "resolving " + host);
        wait.expires_at(std::min(deadline, now + pause));
        co_await wait.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    abort_if_cancelled((co_await asio::this_coro::cancellation_state).cancelled(),
                       host); // asked for while the answer came in
    if (st->error)
        throw boost::system::system_error(st->error, "resolving " + host);
    co_return std::move(st->found);
}

} // namespace qd::http
