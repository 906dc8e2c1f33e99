#pragma once
// Internal to src/http: the socket under a WebSocket page connection whose writes are sent by a
// few sender threads instead of the loop thread. Everything else about the connection (reads,
// the WebSocket state, every completion) stays on the loop; a sender thread only runs the
// non-blocking send on the descriptor and hands the result back. One endpoint that writes the
// same message to many pages would otherwise pay every page's send, the kernel's wake-up of the
// reader included, on the one loop thread.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace qd::http::detail {

// One send of one connection: the descriptor and buffers are set when it is made on the loop,
// `run` does the send (on a sender thread or the loop), `complete` hands the result to the
// writer (always on the loop).
struct send_job {
    virtual ~send_job() = default;
    void run() {
        if (fd < 0) {
            sent = -1;
            err = EBADF;
            return;
        }
        msghdr m{};
        m.msg_iov = iov.data();
        m.msg_iovlen = count;
        sent = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        err = sent < 0 ? errno : 0;
    }
    virtual void complete() = 0;

    int fd = -1;
    std::array<iovec, 16> iov{};
    std::size_t count = 0;
    ssize_t sent = 0;
    int err = 0;
};

// The sender threads of one server and the sends asked during the current pass of its loop.
// Every 16 sends asked during one pass leave at once as one share for a sender thread
// ("ws-sender"), which wakes once for them and hands them back as one handler; what is left at
// the end of the pass is sent on the loop itself. A page or two therefore never pays a thread
// hop, and one event written to a hundred pages is sent by several threads. Loop thread only,
// but for the threads themselves; it lives as long as a socket that uses it.
class sender_pool : public std::enable_shared_from_this<sender_pool> {
public:
    explicit sender_pool(boost::asio::any_io_executor loop) : loop_(std::move(loop)) {}
    ~sender_pool();
    sender_pool(const sender_pool&) = delete;
    sender_pool& operator=(const sender_pool&) = delete;

    void submit(std::unique_ptr<send_job> job);

    struct threads;

private:
    using job_list = std::vector<std::unique_ptr<send_job>>;
    void send_share(job_list share);
    void flush();

    boost::asio::any_io_executor loop_;
    std::shared_ptr<threads> threads_; // started with the first share
    job_list pending_;
    bool flush_posted_ = false;
};

class offload_socket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    offload_socket(boost::asio::ip::tcp::socket sock, std::shared_ptr<sender_pool> senders)
        : st_(std::make_shared<state>(std::move(sock), std::move(senders))) {}

    executor_type get_executor() noexcept { return st_->sock.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return st_->sock; }

    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        return st_->sock.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <class ConstBuffers, class WriteToken>
    auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken,
                                           void(boost::system::error_code, std::size_t)>(
            initiate_send{st_}, token, buffers);
    }

    // Shuts the connection now; the descriptor itself is closed once no send uses it, so a
    // sender thread never writes to a number that meanwhile names another file.
    void shut_and_close() {
        boost::system::error_code ec;
        st_->sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        if (st_->in_flight)
            st_->close_pending = true;
        else
            st_->sock.close(ec);
    }

private:
    // The loop thread alone touches these; a sender thread sees only the descriptor number
    // and the buffers, which the writer keeps alive until its completion runs.
    struct state {
        state(boost::asio::ip::tcp::socket s, std::shared_ptr<sender_pool> p)
            : sock(std::move(s)), senders(std::move(p)) {}
        boost::asio::ip::tcp::socket sock;
        std::shared_ptr<sender_pool> senders;
        bool in_flight = false;
        bool close_pending = false;
    };

    template <class Handler, class ConstBuffers> struct job final : send_job {
        job(std::shared_ptr<state> s, Handler&& h, const ConstBuffers& b)
            : st(std::move(s)), handler(std::move(h)), buffers(b),
              work(boost::asio::make_work_guard(
                  boost::asio::get_associated_executor(handler, st->sock.get_executor()))) {}

        void complete() override {
            st->in_flight = false;
            if (st->close_pending) {
                boost::system::error_code ignored;
                st->sock.close(ignored);
            }
            if ((err == EAGAIN || err == EWOULDBLOCK || err == EINTR) && st->sock.is_open()) {
                // The page's buffer is full: wait for room the ordinary way, on the loop.
                st->sock.async_write_some(buffers, std::move(handler));
                return;
            }
            boost::system::error_code ec;
            if (err)
                ec.assign(err, boost::system::system_category());
            else if (!st->sock.is_open())
                ec = boost::asio::error::make_error_code(boost::asio::error::operation_aborted);
            std::size_t n = err ? 0 : static_cast<std::size_t>(sent);
            // This runs from the batch's own handler, never inside the initiating call.
            std::move(handler)(ec, n);
        }

        std::shared_ptr<state> st;
        Handler handler;
        ConstBuffers buffers;
        boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler, executor_type>>
            work;
    };

    struct initiate_send {
        std::shared_ptr<state> st;

        template <class Handler, class ConstBuffers>
        void operator()(Handler&& handler, const ConstBuffers& buffers) const {
            namespace asio = boost::asio;
            using H = std::decay_t<Handler>;
            auto j =
                std::make_unique<job<H, ConstBuffers>>(st, std::forward<Handler>(handler), buffers);
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers) && j->count < j->iov.size(); ++it) {
                asio::const_buffer b(*it);
                if (b.size() > 0)
                    j->iov[j->count++] = iovec{const_cast<void*>(b.data()), b.size()};
            }
            j->fd = st->sock.native_handle();
            st->in_flight = true;
            st->senders->submit(std::move(j));
        }
    };

    std::shared_ptr<state> st_;
};

// Called by the WebSocket stream when it times out a connection.
inline void beast_close_socket(offload_socket& s) {
    s.shut_and_close();
}

// The closing handshake's end, as for a plain TCP socket.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, offload_socket& s, TeardownHandler&& handler) {
    boost::beast::websocket::async_teardown(role, s.socket(),
                                            std::forward<TeardownHandler>(handler));
}

} // namespace qd::http::detail
