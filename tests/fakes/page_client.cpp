/*
 * Makes asynchronous WebSocket operations blocking. Each operation is a small coroutine handed to
 * impl::run(), which turns the event loop on the calling thread until the result is there or time
 * is up. No thread runs the loop between calls, so the socket makes no progress then.
 */
#include "fakes/page_client.hpp"

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/websocket.hpp"

namespace qd::test {

namespace asio = boost::asio;

struct page_client::impl {
    asio::io_context ctx;
    std::shared_ptr<http::websocket> ws;

    // Gives nullopt on time-out; an exception thrown by the operation comes out of fut.get() to
    // the caller.
    template <class T>
    std::optional<T> run(asio::awaitable<T> op, std::chrono::milliseconds timeout) {
        auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
        // A loop that ran out of work in an earlier call counts as stopped and would run nothing
        // without this.
        ctx.restart();
        auto end = std::chrono::steady_clock::now() + timeout;
        while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() >= end) {
                // Aborting makes the pending operation end, and the short run below lets its
                // coroutine unwind. While connecting there is no socket yet to abort.
                if (ws)
                    ws->abort();
                ctx.restart();
                ctx.run_for(std::chrono::milliseconds(200));
                return std::nullopt;
            }
            // Short slices keep the deadline checked even when nothing happens on the socket.
            ctx.run_one_for(std::chrono::milliseconds(20));
        }
        return fut.get();
    }
};

namespace {
asio::awaitable<std::shared_ptr<http::websocket>> open_page(std::string url) {
    http::ws_client_options o;
    o.max_message = 64 * 1024 * 1024;
    co_return co_await http::ws_connect(std::move(url), o);
}
// These coroutines take the pointer by value, so their frames keep the socket alive even if run()
// gives up on them.
asio::awaitable<std::optional<http::ws_message>> read_page(std::shared_ptr<http::websocket> ws) {
    co_return co_await ws->read();
}
// Returns a bool only because run() wraps the result in an optional, which cannot hold void.
asio::awaitable<bool> write_page(std::shared_ptr<http::websocket> ws, http::ws_message m) {
    co_await ws->write(std::move(m));
    co_return true;
}
asio::awaitable<bool> close_page(std::shared_ptr<http::websocket> ws, int code) {
    co_await ws->close(code, "");
    co_return true;
}
} // namespace

page_client::page_client(const std::string& url) : impl_(std::make_unique<impl>()) {
    auto ws = impl_->run(open_page(url), std::chrono::seconds(10));
    if (!ws || !*ws)
        throw std::runtime_error("WebSocket connect failed: " + url);
    impl_->ws = *ws;
}

page_client::~page_client() {
    if (impl_->ws && impl_->ws->is_open())
        impl_->ws->abort();
}

std::optional<fake_frame> page_client::read(std::chrono::milliseconds timeout) {
    auto r = impl_->run(read_page(impl_->ws), timeout);
    // The outer optional is empty on time-out, the inner one when the socket has ended. A time-out
    // also aborts the socket, so a short one is no way to poll.
    if (!r || !*r)
        return std::nullopt;
    return fake_frame{std::move((*r)->data), (*r)->binary};
}

void page_client::send(fake_frame frame) {
    impl_->run(write_page(impl_->ws, http::ws_message{std::move(frame.data), frame.binary}),
               std::chrono::seconds(10));
}

void page_client::close(int code) {
    impl_->run(close_page(impl_->ws, code), std::chrono::seconds(10));
}

int page_client::close_code() const {
    return impl_->ws->close_info().code;
}

std::string page_client::close_reason() const {
    return impl_->ws->close_info().reason;
}

} // namespace qd::test
