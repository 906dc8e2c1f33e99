#pragma once
// Internal to src/http: the socket under a WebSocket page connection, whose sends a few sender
// threads make instead of the loop thread. Everything else about the connection (reads, the
// WebSocket state, the order of what it sends, every completion) stays on the loop; a sender
// thread only runs the non-blocking send on the descriptor and hands the result back. One
// endpoint that writes the same message to many pages would otherwise pay every page's send, the
// kernel's wake-up of the reader included, on the one loop thread.
//
// What leaves the socket is one queue in call order: the WebSocket stream's own writes (its
// handshake answer, messages, pings, pongs, the close) and frames written out once for many
// pages (`ws_frame`), which go straight to the socket without passing through the stream. A frame
// never starts inside one of the stream's frames: the socket follows the stream's frame headers as
// their bytes leave, and while one of its frames is unfinished only its rest may go.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <http/websocket.hpp>

namespace qd::http::detail {

// One send of one connection: the descriptor and buffers are set on the loop, `run` does the
// send (on a sender thread or the loop), `complete` hands the result on (always on the loop).
struct send_job {
    static constexpr std::size_t MAX_PIECES = 64;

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
    std::array<iovec, MAX_PIECES> iov{};
    std::size_t count = 0;
    ssize_t sent = 0;
    int err = 0;
};
using send_job_ptr = std::shared_ptr<send_job>;

// The sender threads of one server ("ws-sender") and the sends asked of them. The sends go into
// one line that the threads take from one at a time, so that one event written to a hundred
// pages leaves on every thread at once and no thread has a long part while another has none.
// A few sends asked in one pass of the loop wake nobody: the loop makes them itself when the
// pass ends, so a page or two never pays a thread hop. From the fourth, one thread is woken,
// which wakes the next while the line is longer than what it is taking; when the pass ends the
// loop takes from the line too. Each thread hands back what it sent as one handler on the loop.
// Loop thread only, but for the threads themselves; it lives as long as a socket that uses it.
class sender_pool : public std::enable_shared_from_this<sender_pool> {
public:
    explicit sender_pool(boost::asio::any_io_executor loop);
    ~sender_pool();
    sender_pool(const sender_pool&) = delete;
    sender_pool& operator=(const sender_pool&) = delete;

    void submit(send_job_ptr job);

    struct threads;

private:
    void hand_over(bool wake);
    void flush();
    void done(std::size_t n);

    boost::asio::any_io_executor loop_;
    unsigned thread_count_;
    std::shared_ptr<threads> threads_; // the line; its threads start when first woken
    bool started_ = false;
    std::vector<send_job_ptr> pending_; // asked in this pass, not yet in the line
    std::size_t outstanding_ = 0;       // asked and not yet completed
    // Keeps the loop running while sends are away.
    std::optional<boost::asio::executor_work_guard<boost::asio::any_io_executor>> busy_;
    bool flush_posted_ = false;
    bool woken_ = false; // a thread was woken in this pass
};

// Where a stream of WebSocket frames stands as its bytes leave: inside a frame (its header or
// its payload) or between two. Server frames only (a mask key is skipped all the same).
class frame_edge {
public:
    bool inside() const { return left_ > 0 || have_ > 0; }
    // `n` more bytes of the stream, starting at `p`, have left.
    void passed(const unsigned char* p, std::size_t n);

private:
    std::uint64_t left_ = 0;               // payload bytes of the current frame still to go
    std::array<unsigned char, 14> head_{}; // a header not yet whole
    std::size_t have_ = 0;
};

class offload_socket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using frames_handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // A socket takes frames handed to it at once while it holds fewer than these (in frames and
    // bytes not yet sent); past either it leaves the rest to the caller's own queue.
    static constexpr std::size_t OFFER_FRAMES = 32;
    static constexpr std::size_t OFFER_BYTES = 256 * 1024;

    offload_socket(boost::asio::ip::tcp::socket sock, std::shared_ptr<sender_pool> senders)
        : st_(std::make_shared<state>(std::move(sock), std::move(senders))) {}

    executor_type get_executor() noexcept { return st_->sock.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return st_->sock; }

    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        return st_->sock.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    // The stream's own writes.
    template <class ConstBuffers, class WriteToken>
    auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken,
                                           void(boost::system::error_code, std::size_t)>(
            initiate_write{st_}, token, buffers);
    }

    // From now on the stream writes WebSocket frames (its handshake answer has gone), and frames
    // of ours may go between them.
    void frames_begin() { st_->framing = true; }

    // Queues `frame` behind what is queued, when the socket is open, not full and holds less
    // than OFFER_FRAMES and OFFER_BYTES; false otherwise. Loop thread.
    bool try_frame(const ws_frame& frame) { return st_->offer(frame); }

    // Queues the frames behind what is queued; completes when the last of them has left, or with
    // the error that ended the connection.
    template <class Token> auto async_write_frames(std::vector<ws_frame> frames, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [st = st_](auto handler, std::vector<ws_frame> f) {
                st->write_frames(std::move(f), frames_handler(std::move(handler)));
            },
            token, std::move(frames));
    }

    // Shuts the connection now; the descriptor itself is closed once no send uses it, so a
    // sender thread never writes to a number that meanwhile names another file.
    void shut_and_close() { st_->shut_and_close(); }

    struct state;

private:
    // The send of a run of frames: the socket's own, one at a time.
    struct frames_job final : send_job {
        explicit frames_job(state& s) : st(s) {}
        void complete() override;
        state& st;
        std::vector<ws_frame> frames;
        std::uint64_t done = 0; // bytes of `frames` that have left
    };

    struct write_base : send_job, std::enable_shared_from_this<write_base> {
        explicit write_base(std::shared_ptr<state> s) : st(std::move(s)) {}
        void complete() override;
        // Hands the result to the stream.
        virtual void finish(boost::system::error_code ec, std::size_t n) = 0;
        std::shared_ptr<state> st;
    };

public:
    // The loop thread alone touches these; a sender thread sees only a job's descriptor number,
    // its pieces and its result, and the pieces stay alive until the job completes.
    struct state : std::enable_shared_from_this<state> {
        state(boost::asio::ip::tcp::socket s, std::shared_ptr<sender_pool> p)
            : sock(std::move(s)), senders(std::move(p)), batch(*this) {}

        // One entry of the queue: a frame; else a write of the stream; else the end of a run of
        // write_frames.
        struct item {
            ws_frame frame;
            send_job_ptr write;
            std::optional<frames_handler> done;
            std::optional<boost::asio::executor_work_guard<boost::asio::any_io_executor>> work;
        };

        bool offer(const ws_frame& f);
        void write_frames(std::vector<ws_frame> frames, frames_handler handler);
        void add_write(send_job_ptr job);
        void shut_and_close();
        void pump();
        void send_batch();
        void frames_sent();
        void write_sent(write_base& job);
        void wait_room(send_job_ptr job);
        void fail(int err);
        void closed_if_pending();

        boost::asio::ip::tcp::socket sock;
        std::shared_ptr<sender_pool> senders;
        std::deque<item> queue;
        frames_job batch;
        std::size_t queued_frames = 0;  // frames in `queue` and in `batch`
        std::uint64_t queued_bytes = 0; // their bytes not yet sent
        bool in_flight = false;         // a send is on its way
        bool waiting_room = false;      // the socket was full: waiting until it takes more
        bool close_pending = false;
        bool framing = false; // past the handshake: the stream writes frames
        frame_edge edge;      // where the stream's own writes stand
        int failed = 0;       // the error of a failed send: nothing more leaves
    };

private:
    template <class Handler, class ConstBuffers> struct write_job final : write_base {
        write_job(std::shared_ptr<state> s, Handler&& h, const ConstBuffers& b)
            : write_base(std::move(s)), handler(std::move(h)), buffers(b),
              work(boost::asio::make_work_guard(
                  boost::asio::get_associated_executor(handler, st->sock.get_executor()))) {}

        void finish(boost::system::error_code ec, std::size_t n) override {
            // This runs from a completion of its own, never inside the initiating call.
            std::move(handler)(ec, n);
        }

        Handler handler;
        ConstBuffers buffers;
        boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler, executor_type>>
            work;
    };

    struct initiate_write {
        std::shared_ptr<state> st;

        template <class Handler, class ConstBuffers>
        void operator()(Handler&& handler, const ConstBuffers& buffers) const {
            namespace asio = boost::asio;
            using H = std::decay_t<Handler>;
            auto j = std::make_shared<write_job<H, ConstBuffers>>(
                st, std::forward<Handler>(handler), buffers);
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers) && j->count < j->iov.size(); ++it) {
                asio::const_buffer b(*it);
                if (b.size() > 0)
                    j->iov[j->count++] = iovec{const_cast<void*>(b.data()), b.size()};
            }
            st->add_write(std::move(j));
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
