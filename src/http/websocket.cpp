// Beast WebSocket streams behind qd::http::websocket, server and client side.
#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/redirect_error.hpp>

#include <async.hpp>
#include <http/detail_client.hpp>
#include <http/detail_offload.hpp>
#include <http/detail_ws.hpp>
#include <http/detail_ws_impl.hpp>

namespace qd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

ws_frame::ws_frame(std::shared_ptr<const std::string> text) : payload(std::move(text)) {
    const std::uint64_t n = payload ? payload->size() : 0;
    head[0] = 0x81; // the whole message, as text
    if (n < 126) {
        head[1] = static_cast<unsigned char>(n);
        head_size = 2;
    } else if (n < 65536) {
        head[1] = 126;
        head[2] = static_cast<unsigned char>(n >> 8);
        head[3] = static_cast<unsigned char>(n & 0xFF);
        head_size = 4;
    } else {
        head[1] = 127;
        for (std::size_t i = 0; i < 8; ++i)
            head[2 + i] = static_cast<unsigned char>((n >> (56 - 8 * i)) & 0xFF);
        head_size = 10;
    }
}

asio::awaitable<void> websocket::write_frames(std::vector<ws_frame> frames) {
    for (auto& f : frames) {
        ws_message m;
        m.shared.push_back(std::move(f.payload));
        co_await write(std::move(m));
    }
}

std::string ws_message::text() const {
    std::string out = data;
    for (const auto& p : shared)
        if (p)
            out += *p;
    return out;
}

namespace detail {

template <> struct layer<beast::tcp_stream> {
    static std::string remote(beast::tcp_stream& s) {
        boost::system::error_code ec;
        auto ep = s.socket().remote_endpoint(ec);
        return ec ? std::string() : ep.address().to_string();
    }
    static void shut(beast::tcp_stream& s) {
        boost::system::error_code ec;
        s.socket().shutdown(tcp::socket::shutdown_both, ec);
        s.socket().close(ec);
    }
};

template <> struct layer<tcp::socket> {
    static std::string remote(tcp::socket& s) {
        boost::system::error_code ec;
        auto ep = s.remote_endpoint(ec);
        return ec ? std::string() : ep.address().to_string();
    }
    static void shut(tcp::socket& s) {
        boost::system::error_code ec;
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
    }
};

template <> struct layer<offload_socket> {
    static std::string remote(offload_socket& s) {
        boost::system::error_code ec;
        auto ep = s.socket().remote_endpoint(ec);
        return ec ? std::string() : ep.address().to_string();
    }
    static void shut(offload_socket& s) { s.shut_and_close(); }
};

} // namespace detail

using detail::ws_impl;

namespace detail {

namespace {

// A page connection of a server whose sends go through the sender threads: frames written out
// once for many pages go straight to its socket, behind the stream's own writes and in the same
// turns as every other write.
class page_ws final : public ws_impl<offload_socket> {
public:
    using ws_impl::ws_impl;

    bool try_write_now(const ws_frame& frame) override {
        if (ended_ || closing_ || writing_ || !ws_.is_open())
            return false;
        return ws_.next_layer().try_frame(frame);
    }

    asio::awaitable<void> write_frames(std::vector<ws_frame> frames) override {
        if (ended_)
            throw boost::system::system_error(asio::error::not_connected);
        if (!take_free_turn())
            co_await lock_writer();
        writer_guard held{this};
        // A stream that is closing sends no more messages.
        if (ended_ || !ws_.is_open())
            throw boost::system::system_error(asio::error::not_connected);
        auto [ec] = co_await ws_.next_layer().async_write_frames(
            std::move(frames), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            note_end(ec);
            throw boost::system::system_error(ec);
        }
    }
};

template <class Conn, class Next>
asio::awaitable<std::shared_ptr<Conn>> accept_on(Next next,
                                                 beast::http::request<beast::http::string_body> req,
                                                 const ws_server_options& options) {
    auto conn = std::make_shared<Conn>(std::move(next));
    conn->close_timeout_ = options.close_timeout;
    auto& ws = conn->stream();
    auto opts = bws::stream_base::timeout::suggested(beast::role_type::server);
    opts.idle_timeout = options.idle_timeout;
    opts.keep_alive_pings = true;
    ws.set_option(opts);
    ws.read_message_max(options.max_message);
    ws.auto_fragment(false);
    co_await ws.async_accept(req, asio::use_awaitable);
    co_return conn;
}

asio::awaitable<std::shared_ptr<websocket>>
accept_page(offload_socket next, beast::http::request<beast::http::string_body> req,
            const ws_server_options& options) {
    auto conn = co_await accept_on<page_ws>(std::move(next), std::move(req), options);
    conn->stream().next_layer().frames_begin();
    co_return conn;
}

asio::awaitable<std::shared_ptr<websocket>>
accept_plain(beast::tcp_stream next, beast::http::request<beast::http::string_body> req,
             const ws_server_options& options) {
    co_return co_await accept_on<ws_impl<beast::tcp_stream>>(std::move(next), std::move(req),
                                                             options);
}

} // namespace

asio::awaitable<std::shared_ptr<websocket>>
accept_websocket(tcp::socket sock, beast::http::request<beast::http::string_body> req,
                 const ws_server_options& options, std::shared_ptr<sender_pool> senders) {
    if (senders)
        return accept_page(offload_socket(std::move(sock), std::move(senders)), std::move(req),
                           options);
    return accept_plain(beast::tcp_stream(std::move(sock)), std::move(req), options);
}

namespace {
// The loop hands its sends to the line this many at a time, and wakes one sender thread with
// the first of them in a pass (a wake-up costs the loop more than a few sends); a pass that asks
// fewer makes them itself.
constexpr std::size_t HAND_OVER = 4;
// A thread that finds this many sends waiting wakes every other thread.
constexpr std::size_t WAKE_ALL_AT = 8;

unsigned sender_count() {
    const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    return std::min(4u, hw - 1);
}
} // namespace

// The line and the threads that take from it. Each thread shares this, so it goes when the last
// thread has left.
struct sender_pool::threads {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<send_job_ptr> line; // guarded by mu, as are the two below
    unsigned sleeping = 0;
    bool stop = false;

    // The next job, or none. Called with mu held.
    send_job_ptr take() {
        if (line.empty())
            return nullptr;
        send_job_ptr j = std::move(line.front());
        line.pop_front();
        return j;
    }

    static void run(const std::shared_ptr<threads>& t, std::weak_ptr<sender_pool> pool,
                    asio::any_io_executor loop) {
        pthread_setname_np(pthread_self(), "ws-sender");
        std::unique_lock lk(t->mu);
        while (true) {
            while (t->line.empty() && !t->stop) {
                ++t->sleeping;
                t->wake.wait(lk);
                --t->sleeping;
            }
            if (t->stop)
                return;
            // Many waiting: every thread takes a part of them (the one who woke this one does
            // not wait for the wake-ups).
            if (t->line.size() >= WAKE_ALL_AT && t->sleeping > 0)
                t->wake.notify_all();
            // What this thread sends until the line is empty goes back as one handler, so that
            // every job is completed and let go of on the loop.
            auto sent = std::make_unique<std::vector<send_job_ptr>>();
            while (auto j = t->take()) {
                lk.unlock();
                j->run();
                sent->push_back(std::move(j));
                lk.lock();
            }
            lk.unlock();
            asio::post(loop, [sent = std::move(sent), pool]() mutable {
                for (auto& j : *sent)
                    j->complete();
                if (auto p = pool.lock())
                    p->done(sent->size());
            });
            lk.lock();
        }
    }
};

sender_pool::sender_pool(asio::any_io_executor loop)
    : loop_(std::move(loop)), thread_count_(sender_count()) {}

sender_pool::~sender_pool() {
    if (!started_)
        return;
    std::lock_guard lk(threads_->mu);
    threads_->stop = true;
    threads_->wake.notify_all();
}

void sender_pool::submit(send_job_ptr job) {
    if (outstanding_++ == 0)
        busy_.emplace(asio::make_work_guard(loop_));
    pending_.push_back(std::move(job));
    if (pending_.size() == HAND_OVER) {
        hand_over(!woken_);
        woken_ = true;
    }
    if (!flush_posted_) {
        flush_posted_ = true;
        asio::post(loop_, [self = shared_from_this()] { self->flush(); });
    }
}

void sender_pool::hand_over(bool wake) {
    if (!threads_)
        threads_ = std::make_shared<threads>();
    bool start = false;
    {
        std::lock_guard lk(threads_->mu);
        for (auto& j : pending_)
            threads_->line.push_back(std::move(j));
        if (wake) {
            start = !started_;
            if (threads_->sleeping > 0)
                threads_->wake.notify_one();
        }
    }
    pending_.clear();
    if (start) {
        // The threads start when first needed: a server whose pages are few never has them.
        started_ = true;
        for (unsigned i = 0; i < thread_count_; ++i)
            std::thread(threads::run, threads_, weak_from_this(), loop_).detach();
    }
}

// The end of the pass: what is left goes to the line, and the loop takes from it as the threads
// do, then completes what it sent itself.
void sender_pool::flush() {
    flush_posted_ = false;
    woken_ = false;
    std::vector<send_job_ptr> own;
    if (!started_) {
        // A few sends, or threads not needed yet: all of them here.
        own = std::move(pending_);
        pending_.clear();
        for (auto& j : own)
            j->run();
    } else {
        hand_over(false);
        std::unique_lock lk(threads_->mu);
        while (auto j = threads_->take()) {
            lk.unlock();
            j->run();
            own.push_back(std::move(j));
            lk.lock();
        }
    }
    for (auto& j : own)
        j->complete();
    done(own.size());
}

void sender_pool::done(std::size_t n) {
    outstanding_ -= n;
    if (outstanding_ == 0)
        busy_.reset();
}

void frame_edge::passed(const unsigned char* p, std::size_t n) {
    while (n > 0) {
        if (left_ > 0) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
            left_ -= k;
            p += k;
            n -= k;
            continue;
        }
        head_[have_++] = *p++;
        --n;
        if (have_ < 2)
            continue;
        const unsigned len7 = head_[1] & 0x7Fu;
        const std::size_t need = 2 +
                                 (len7 == 126   ? 2
                                  : len7 == 127 ? 8
                                                : 0) +
                                 ((head_[1] & 0x80u) != 0 ? 4 : 0);
        if (have_ < need)
            continue;
        std::uint64_t len = len7;
        if (len7 == 126)
            len = (std::uint64_t(head_[2]) << 8) | head_[3];
        else if (len7 == 127) {
            len = 0;
            for (std::size_t i = 0; i < 8; ++i)
                len = (len << 8) | head_[2 + i];
        }
        left_ = len;
        have_ = 0;
    }
}

using socket_state = offload_socket::state;

namespace {
bool retry_later(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}
boost::system::error_code code_of(int err) {
    return {err, boost::system::system_category()};
}
} // namespace

bool socket_state::offer(const ws_frame& f) {
    if (failed != 0 || waiting_room || !framing || !sock.is_open() ||
        queued_frames >= offload_socket::OFFER_FRAMES ||
        (queued_frames > 0 && queued_bytes + f.size() > offload_socket::OFFER_BYTES))
        return false;
    queue.push_back(item{f, {}, {}, {}});
    ++queued_frames;
    queued_bytes += f.size();
    pump();
    return true;
}

void socket_state::write_frames(std::vector<ws_frame> frames, offload_socket::frames_handler h) {
    for (auto& f : frames) {
        ++queued_frames;
        queued_bytes += f.size();
        queue.push_back(item{std::move(f), {}, {}, {}});
    }
    item end;
    end.done.emplace(std::move(h));
    end.work.emplace(asio::make_work_guard(sock.get_executor()));
    queue.push_back(std::move(end));
    pump();
}

void socket_state::add_write(send_job_ptr job) {
    item it;
    it.write = std::move(job);
    // Inside one of the stream's frames only the rest of it may go, and that is this write: the
    // stream has one write at a time, and asks for the rest as soon as a part has left.
    if (framing && edge.inside() && failed == 0)
        queue.push_front(std::move(it));
    else
        queue.push_back(std::move(it));
    pump();
}

void socket_state::pump() {
    if (in_flight || waiting_room)
        return;
    while (!queue.empty()) {
        item& front = queue.front();
        if (front.write) {
            send_job_ptr j = std::move(front.write);
            queue.pop_front();
            j->fd = sock.is_open() ? sock.native_handle() : -1;
            in_flight = true;
            senders->submit(std::move(j));
            return;
        }
        if (failed == 0 && framing && edge.inside())
            return; // the rest of the stream's frame comes first
        if (front.done) {
            auto h = std::move(*front.done);
            auto work = std::move(front.work);
            queue.pop_front();
            const boost::system::error_code ec =
                failed != 0 ? code_of(failed) : boost::system::error_code{};
            asio::post(
                sock.get_executor(),
                [h = std::move(h), ec, work = std::move(work)]() mutable { std::move(h)(ec); });
            continue;
        }
        if (failed != 0) {
            queue.pop_front(); // what would have followed a failed send
            continue;
        }
        while (!queue.empty() && !queue.front().write && !queue.front().done &&
               batch.frames.size() < send_job::MAX_PIECES / 2) {
            batch.frames.push_back(std::move(queue.front().frame));
            queue.pop_front();
        }
        batch.done = 0;
        send_batch();
        return;
    }
}

void socket_state::send_batch() {
    batch.count = 0;
    std::uint64_t skip = batch.done;
    auto add = [&](const unsigned char* p, std::size_t n) {
        if (skip >= n) {
            skip -= n;
            return;
        }
        batch.iov[batch.count++] =
            iovec{const_cast<unsigned char*>(p) + skip, n - static_cast<std::size_t>(skip)};
        skip = 0;
    };
    for (const auto& f : batch.frames) {
        add(f.head.data(), f.head_size);
        if (f.payload)
            add(reinterpret_cast<const unsigned char*>(f.payload->data()), f.payload->size());
    }
    batch.fd = sock.is_open() ? sock.native_handle() : -1;
    in_flight = true;
    senders->submit(send_job_ptr(shared_from_this(), &batch));
}

void socket_state::closed_if_pending() {
    if (close_pending) {
        close_pending = false;
        boost::system::error_code ignored;
        sock.close(ignored);
    }
}

void offload_socket::frames_job::complete() {
    st.frames_sent();
}

void socket_state::frames_sent() {
    in_flight = false;
    closed_if_pending();
    if (batch.sent > 0)
        batch.done += static_cast<std::uint64_t>(batch.sent);
    std::uint64_t total = 0;
    for (const auto& f : batch.frames)
        total += f.size();
    if (batch.done >= total) {
        queued_frames -= std::min(queued_frames, batch.frames.size());
        queued_bytes -= std::min(queued_bytes, total);
        batch.frames.clear();
        batch.done = 0;
        pump();
        return;
    }
    if (failed != 0) {
        fail(failed);
        return;
    }
    if (batch.err == 0 || retry_later(batch.err)) {
        if (!sock.is_open()) {
            fail(ECANCELED);
            return;
        }
        // The page's buffer is full: the rest goes when it has room.
        wait_room(send_job_ptr(shared_from_this(), &batch));
        return;
    }
    fail(batch.err);
}

void offload_socket::write_base::complete() {
    st->write_sent(*this);
}

void socket_state::write_sent(write_base& j) {
    in_flight = false;
    closed_if_pending();
    if (retry_later(j.err) && sock.is_open()) {
        wait_room(j.shared_from_this());
        return;
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    if (j.err != 0) {
        ec = code_of(j.err);
        if (failed == 0)
            failed = j.err;
    } else if (!sock.is_open()) {
        ec = asio::error::make_error_code(asio::error::operation_aborted);
    } else {
        n = static_cast<std::size_t>(j.sent);
        if (framing) {
            std::size_t left = n;
            for (std::size_t i = 0; i < j.count && left > 0; ++i) {
                const std::size_t k = std::min(left, j.iov[i].iov_len);
                edge.passed(static_cast<const unsigned char*>(j.iov[i].iov_base), k);
                left -= k;
            }
        }
    }
    // A part of a frame asks for its rest from here, which goes first.
    j.finish(ec, n);
    pump();
}

void socket_state::wait_room(send_job_ptr job) {
    waiting_room = true;
    sock.async_wait(
        asio::ip::tcp::socket::wait_write,
        [self = shared_from_this(), job = std::move(job)](boost::system::error_code ec) {
            self->waiting_room = false;
            if (ec || !self->sock.is_open()) {
                job->sent = -1;
                job->err = ec ? ec.value() : ECANCELED;
                job->complete();
                return;
            }
            if (job.get() == &self->batch) {
                self->send_batch();
                return;
            }
            job->fd = self->sock.native_handle();
            self->in_flight = true;
            self->senders->submit(job);
        });
}

void socket_state::fail(int err) {
    if (failed == 0)
        failed = err;
    batch.frames.clear();
    batch.done = 0;
    queued_frames = 0;
    queued_bytes = 0;
    // What waits is let go: frames are dropped, the ends of runs learn the error, and the
    // stream's writes learn it from their own sends.
    pump();
}

void socket_state::shut_and_close() {
    boost::system::error_code ec;
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    if (failed == 0)
        failed = ECANCELED;
    if (in_flight) {
        close_pending = true;
        return;
    }
    sock.close(ec);
    pump();
}

} // namespace detail

asio::awaitable<std::shared_ptr<websocket>> ws_connect(std::string url, ws_client_options options) {
    const auto u = detail::parse_client_url(url, "ws", "wss");
    if (u.tls)
        co_return co_await detail::tls_ws_connect(u, options);
    auto stream = co_await detail::connect_tcp(u, options.open_timeout);
    // Past the connection the link needs no deadline of the TCP layer's (the stream bounds its
    // upgrade and its close), and each read and write of a bare socket costs less.
    co_return co_await detail::open_client(stream.release_socket(), u, options);
}

} // namespace qd::http
