// Beast glue: the listener, keep-alive HTTP sessions, file bodies read in pieces, and the hand
// over of upgraded connections to the WebSocket layer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <list>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <async.hpp>
#include <http/body_reader.hpp>
#include <http/detail_framing.hpp>
#include <http/detail_offload.hpp>
#include <http/detail_ws.hpp>
#include <http/server.hpp>
#include <log.hpp>

namespace qd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t FILE_CHUNK = 256 * 1024;
constexpr std::uint64_t SENDFILE_STEP = 1024 * 1024;
// What one read of a chunked request body may take at most (Beast's own limit per read).
constexpr std::size_t CHUNKED_READ = 64 * 1024;
// How long connections closed at the end of the drain get to unwind.
constexpr std::chrono::seconds LEFT_GRACE{1};

// The request an answer is for, as its access line names it.
struct access_request {
    std::string method; // empty while no request line has been read
    std::string target;
    unsigned version = 11;
};

struct session_entry {
    std::string client; // address:port of the peer
    access_request request;
    tcp::socket* socket = nullptr;
    std::weak_ptr<websocket> ws;
    bool idle = true;
    bool close_after = false;
    bool evicted = false; // closed at the connection cap to make room
};

// One idle timer per connection instead of one timer arm per read: `expire_after` only moves a
// deadline, and the timer, when it fires, either ends the connection or sleeps on until the
// deadline that is current then. Everything runs on the loop thread.
struct idle_watch {
    explicit idle_watch(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point armed = std::chrono::steady_clock::time_point::max();
    bool done = false;

    void expire_after(std::chrono::steady_clock::duration d) {
        deadline = std::chrono::steady_clock::now() + d;
        if (deadline < armed)
            timer.cancel(); // the watcher wakes and arms the earlier deadline
    }
    void expire_never() { deadline = std::chrono::steady_clock::time_point::max(); }
    void stop() {
        done = true;
        timer.cancel();
    }
};

asio::awaitable<void> watch_idle(std::shared_ptr<idle_watch> w) {
    while (!w->done) {
        w->armed = w->deadline;
        w->timer.expires_at(w->armed);
        auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        if (w->done)
            break;
        if (std::chrono::steady_clock::now() >= w->deadline) {
            // Whatever the connection waits on ends with an error, and so does its next step.
            boost::system::error_code ignored;
            w->socket->shutdown(tcp::socket::shutdown_both, ignored);
            w->socket->cancel(ignored);
            break;
        }
    }
}

// The deadline of an answer being written: moved on with every byte the client takes.
struct write_deadline {
    idle_watch* watch;
    std::chrono::steady_clock::duration idle;
    void renew() const { watch->expire_after(idle); }
};

// The buffers whole, as asio::async_write writes them, with the deadline (when there is one)
// renewed by each write that the client took something of.
template <class Buffers>
asio::awaitable<void> write_all(tcp::socket& sock, const Buffers& bufs,
                                const write_deadline* deadline) {
    if (!deadline) {
        co_await asio::async_write(sock, bufs, asio::use_awaitable);
        co_return;
    }
    beast::buffers_suffix<Buffers> left(bufs);
    while (beast::buffer_bytes(left) > 0) {
        const std::size_t n = co_await sock.async_write_some(left, asio::use_awaitable);
        left.consume(n);
        deadline->renew();
    }
}

request to_request(const bhttp::request_header<>& h, const std::string& peer_address,
                   std::uint16_t peer_port) {
    request r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    split_target(r);
    for (const auto& f : h)
        r.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    r.client_address = peer_address;
    r.client_port = peer_port;
    return r;
}

// A header line never carries a line break a handler let in: it would split the answer.
void append_header_text(std::string& out, std::string_view text) {
    std::size_t start = out.size();
    out += text;
    for (std::size_t i = start; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n')
            out[i] = ' ';
}

// The status line and header block of an answer, written by hand: one string, one write
// together with the body, and none of the serializer's per-field buffer walking.
std::string header_block(const response& res, unsigned version, bool keep_alive,
                         std::optional<std::uint64_t> content_length) {
    std::string out;
    out.reserve(128 + res.headers.size() * 48);
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
    out += "\r\n";
    for (const auto& [k, v] : res.headers) {
        if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection") ||
            beast::iequals(k, "Transfer-Encoding"))
            continue; // the framing is the server's
        append_header_text(out, k);
        out += ": ";
        append_header_text(out, v);
        out += "\r\n";
    }
    if (content_length) {
        out += "Content-Length: ";
        out += std::to_string(*content_length);
        out += "\r\n";
    }
    if (version >= 11 && !keep_alive)
        out += "Connection: close\r\n";
    else if (version < 11 && keep_alive)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

[[noreturn]] void throw_errno() {
    throw boost::system::system_error(errno, boost::system::system_category());
}

// The header block, then `length` bytes of the file from `offset`, copied by the kernel: no
// piece of the file passes through the process. A connection that cannot take more waits for
// room without holding up the loop, and each step is bounded so that one fast reader does not
// keep the others waiting. False when the file's system has no sendfile: the header is out
// then, and nothing of the file.
asio::awaitable<bool> send_file(tcp::socket& sock, int fd, std::uint64_t offset,
                                std::uint64_t length, const std::string& head,
                                const write_deadline* deadline) {
    const auto progressed = [deadline] {
        if (deadline)
            deadline->renew();
    };
    if (!sock.native_non_blocking())
        sock.native_non_blocking(true);
    const int s = sock.native_handle();
    // The header waits for the first bytes of the file (MSG_MORE), so that both leave in one
    // segment.
    std::size_t head_sent = 0;
    while (head_sent < head.size()) {
        ssize_t n =
            ::send(s, head.data() + head_sent, head.size() - head_sent, MSG_NOSIGNAL | MSG_MORE);
        if (n > 0) {
            head_sent += static_cast<std::size_t>(n);
            progressed();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            co_await sock.async_wait(tcp::socket::wait_write, asio::use_awaitable);
        } else if (errno != EINTR) {
            throw_errno();
        }
    }
    off_t at = static_cast<off_t>(offset);
    std::uint64_t left = length;
    while (left > 0) {
        const auto step = static_cast<std::size_t>(std::min(left, SENDFILE_STEP));
        ssize_t n = ::sendfile(s, fd, &at, step);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            progressed();
            if (left == 0)
                break;
            // A short step means the socket is full: wait for room (the others run meanwhile)
            // rather than try again into certain EAGAIN. A whole one gives the others the loop.
            if (static_cast<std::size_t>(n) < step)
                co_await sock.async_wait(tcp::socket::wait_write, asio::use_awaitable);
            else
                co_await asio::post(sock.get_executor(), asio::use_awaitable);
        } else if (n == 0) { // the file has become shorter than the answer says
            throw boost::system::system_error(asio::error::eof);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            co_await sock.async_wait(tcp::socket::wait_write, asio::use_awaitable);
        } else if ((errno == EINVAL || errno == ENOSYS) && left == length) {
            co_return false;
        } else if (errno != EINTR) {
            throw_errno();
        }
    }
    co_return true;
}

// The body of a streamed request, read into the handler's buffer as the handler asks for it.
// Lives in the session's frame; the handler's copy stops working once the answer is written.
// A body of declared length (within the route's limit, or the session had refused it) is read
// straight into that buffer; a chunked one goes through Beast's parser, and one that passes the
// limit fails the read with the refusal set, which the dispatcher answers.
class streamed_body final : public body_reader {
public:
    streamed_body(tcp::socket& sock, beast::flat_buffer& buffer,
                  bhttp::request_parser<bhttp::string_body>&& header, idle_watch& watch,
                  const streamed_body_options& guards, std::size_t limit)
        : sock_(sock), buffer_(buffer), parser_(std::move(header)), watch_(watch), guards_(guards) {
        parser_.body_limit(limit);
        if (!parser_.chunked() && parser_.content_length())
            declared_left_ = *parser_.content_length();
    }

    asio::awaitable<std::size_t> read_some(std::span<char> into) override {
        if (!open_)
            throw boost::system::system_error(asio::error::operation_aborted);
        if (done() || into.empty())
            co_return 0;
        const auto started = std::chrono::steady_clock::now();
        watch_.expire_after(wait_allowed());
        const std::size_t got =
            declared_left_ ? co_await read_declared(into) : co_await read_chunked(into);
        watch_.expire_never();
        waited_ += std::chrono::steady_clock::now() - started;
        received_ += got;
        co_return got;
    }

    bool done() const override { return declared_left_ ? *declared_left_ == 0 : parser_.is_done(); }
    std::size_t available() const override {
        boost::system::error_code ec;
        std::uint64_t n = buffer_.size() + sock_.available(ec);
        if (declared_left_)
            n = std::min(n, *declared_left_);
        return static_cast<std::size_t>(n);
    }
    std::optional<std::uint64_t> remaining() const override { return declared_left_; }
    std::optional<body_refusal> refusal() const override { return refusal_; }
    void close() { open_ = false; }

private:
    // How long the next read may wait for the client: the idle limit, or less once the time
    // waited so far nears what the bytes received have bought.
    std::chrono::steady_clock::duration wait_allowed() const {
        std::chrono::steady_clock::duration wait = guards_.idle;
        if (guards_.min_rate > 0) {
            const auto bought =
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(guards_.grace) +
                std::chrono::microseconds(received_ * 1000000 / guards_.min_rate);
            wait = std::min(wait, std::max<std::chrono::steady_clock::duration>(
                                      bought - waited_, std::chrono::steady_clock::duration{}));
        }
        return wait;
    }

    // What has arrived, up to the handler's buffer: a piece goes on as soon as the client
    // pauses, and is large while it does not. The bytes read with the header come first.
    asio::awaitable<std::size_t> read_declared(std::span<char> into) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *declared_left_));
        std::size_t got = asio::buffer_copy(asio::buffer(into.data(), want), buffer_.data());
        buffer_.consume(got);
        while (got < want) {
            boost::system::error_code aec;
            if (got > 0 && sock_.available(aec) == 0)
                break;
            auto [ec, n] = co_await sock_.async_read_some(
                asio::buffer(into.data() + got, want - got), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::eof)
                throw boost::system::system_error(bhttp::error::partial_message);
            if (ec)
                throw boost::system::system_error(ec);
            got += n;
        }
        *declared_left_ -= got;
        co_return got;
    }

    asio::awaitable<std::size_t> read_chunked(std::span<char> into) {
        // Beast reads at most what its buffer has room for, 8 KiB after the header: room as
        // large as the handler's piece (up to Beast's own limit per read), grown only when the
        // handler asks for more, so that a stalled body holds little.
        buffer_.reserve(std::min(into.size(), CHUNKED_READ));
        auto& body = parser_.get().body();
        body.data = into.data();
        body.size = into.size();
        body.more = true;
        for (;;) {
            auto [ec, n] = co_await bhttp::async_read_some(sock_, buffer_, parser_,
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec == bhttp::error::need_buffer)
                break; // the handler's buffer is full
            if (ec == bhttp::error::body_limit) {
                watch_.expire_never();
                refusal_ = body_refusal{413, "Request body too large"};
                throw boost::system::system_error(ec);
            }
            if (ec)
                throw boost::system::system_error(ec);
            boost::system::error_code aec;
            if (parser_.is_done() || (body.size < into.size() && sock_.available(aec) == 0))
                break;
        }
        co_return into.size() - body.size;
    }

    tcp::socket& sock_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::buffer_body> parser_;
    idle_watch& watch_;
    streamed_body_options guards_;
    std::optional<std::uint64_t> declared_left_;   // bytes of a declared length still to come
    std::uint64_t received_ = 0;                   // bytes of the body handed out
    std::chrono::steady_clock::duration waited_{}; // time spent in reads
    std::optional<body_refusal> refusal_;
    bool open_ = true;
};

// The access line of an answer, written as its head leaves: an answer the client cuts short has
// its line all the same, and the line stands among the other loggers' lines where it happened.
void log_access(const session_entry& s, int status) {
    static const auto access = log::get_deferred("qd.http.access");
    const access_request& r = s.request;
    if (r.method.empty())
        access->info("{} - \"(unreadable request)\" {}", s.client, status);
    else
        access->info("{} - \"{} {} HTTP/{}.{}\" {}", s.client, r.method, r.target, r.version / 10,
                     r.version % 10, status);
}

// `logged_for`: the session whose access log gets the answer's line (none for an interim one).
// `deadline`: the answer's progress deadline, armed here; none where a bound of the caller's
// covers the answer already (a refusal's linger).
asio::awaitable<void> write_answer(tcp::socket& sock, response& res, unsigned version,
                                   bool keep_alive, const session_entry* logged_for,
                                   const write_deadline* deadline) {
    if (deadline)
        deadline->renew();
    if (!res.file) {
        bool no_body =
            res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
        std::optional<std::uint64_t> length;
        if (!no_body)
            length = res.body.size();
        std::string head = header_block(res, version, keep_alive, length);
        if (logged_for)
            log_access(*logged_for, res.status);
        if (no_body || res.head_only || res.body.empty()) {
            co_await write_all(sock, asio::buffer(head), deadline);
        } else {
            std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(res.body)};
            co_await write_all(sock, bufs, deadline);
        }
        co_return;
    }
    const file_body& fb = *res.file;
    // An open file is the answer's own, alive until the answer is written; one named by path is
    // opened here and closed at the end.
    const int opened = fb.fd ? -1 : ::open(fb.path.c_str(), O_RDONLY | O_CLOEXEC);
    const int fd = fb.fd ? *fb.fd : opened;
    if (fd < 0) {
        response missing = response::error(404, "Not Found");
        co_await write_answer(sock, missing, version, keep_alive, logged_for, deadline);
        co_return;
    }
    struct fd_guard {
        int fd;
        ~fd_guard() {
            if (fd >= 0)
                ::close(fd);
        }
    } guard{opened};
    std::string head = header_block(res, version, keep_alive, fb.length);
    if (logged_for)
        log_access(*logged_for, res.status);
    if (res.head_only || fb.length == 0) {
        co_await write_all(sock, asio::buffer(head), deadline);
        co_return;
    }
    if (co_await send_file(sock, fd, fb.offset, fb.length, head, deadline))
        co_return;
    // The file system takes no sendfile: the file goes out in pieces read here.
    head.clear();
    std::vector<char> chunk(std::min<std::uint64_t>(FILE_CHUNK, fb.length));
    std::uint64_t sent = 0;
    while (sent < fb.length) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), fb.length - sent));
        ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(fb.offset + sent));
        if (got <= 0)
            throw boost::system::system_error(asio::error::eof);
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                               asio::buffer(chunk.data(), std::size_t(got))};
        co_await write_all(sock, bufs, deadline);
        head.clear();
        sent += static_cast<std::uint64_t>(got);
    }
}

// What a request the server cannot read is answered with; none when the client has gone, gone
// quiet or been cut off (nobody would read an answer then).
std::optional<detail::refusal> malformed(const boost::system::error_code& ec, const char* what) {
    static const auto& parse_errors = bhttp::make_error_code(bhttp::error::bad_target).category();
    if (ec.category() != parse_errors || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message || ec == bhttp::error::need_more)
        return std::nullopt;
    if (ec == bhttp::error::body_limit)
        return detail::refusal{413, "Request body too large"};
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return detail::refusal{431, "Request header fields too large"};
    return detail::refusal{400, what};
}

std::optional<detail::refusal> header_refusal(const boost::system::error_code& ec,
                                              const bhttp::request_parser<bhttp::string_body>& p) {
    // The parser takes the request line as soon as it is whole, and fills in its target.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return detail::header_overflow(!p.get().target().empty());
    return malformed(ec, "Malformed request");
}

// Reads until the parser has the whole header, as Beast's own header read does, but looks at the
// bytes between reads: a bare LF line end is refused at once instead of waited on.
asio::awaitable<boost::system::error_code>
read_header(tcp::socket& sock, beast::flat_buffer& buffer,
            bhttp::request_parser<bhttp::string_body>& parser) {
    boost::system::error_code ec;
    for (;;) {
        if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec == bhttp::error::need_more)
                ec = {};
            if (ec || parser.is_header_done())
                co_return ec;
            const auto* data = static_cast<const char*>(buffer.data().data());
            if (detail::has_bare_lf({data, buffer.size()}))
                co_return bhttp::error::bad_line_ending;
        }
        auto [rec, n] = co_await sock.async_read_some(buffer.prepare(8192),
                                                      asio::as_tuple(asio::use_awaitable));
        if (rec == asio::error::eof)
            co_return parser.got_some() || buffer.size() > 0 ? bhttp::error::partial_message
                                                             : bhttp::error::end_of_stream;
        if (rec)
            co_return rec;
        buffer.commit(n);
    }
}

bool out_of_resources(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category())
        return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Shuts the write side (the client sees the end of the answer) and reads and drops whatever the
// client still sends, until it closes too or the session's watch cuts the connection: a socket
// closed with unread bytes sends a reset, and a reset can destroy the answer before the client
// has read it.
asio::awaitable<void> drop_rest(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16384> sink;
    while (!ec) {
        auto [rec, n] =
            co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        ec = rec;
    }
}

// Where the body ends must be beyond doubt before any of it is read.
std::optional<detail::refusal> framing_refusal(const bhttp::request_header<>& hdr) {
    detail::framing_fields framing{hdr.version(), {}, hdr.count(bhttp::field::content_length) > 0};
    for (auto [it, end] = hdr.equal_range(bhttp::field::transfer_encoding); it != end; ++it)
        framing.transfer_encoding.push_back(it->value());
    return detail::check_framing(framing);
}

// A connection's state across its requests, in its session's frame.
struct connection {
    tcp::socket& sock;
    beast::flat_buffer buffer;
    session_entry& entry;
    idle_watch& watch;
    const std::string& peer_address;
    std::uint16_t peer_port;
};

// One request of a connection, from its header to its answer.
struct exchange {
    explicit exchange(std::size_t header_limit) {
        parser.header_limit(static_cast<std::uint32_t>(header_limit));
        // The route's body limit is known only once the header is read: until then a declared
        // length is no refusal.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    }
    // Whether the body step has to wait on the connection: for 100 Continue, or for a body the
    // server reads whole.
    bool body_waits() const { return expects_continue || reads_body(); }
    bool reads_body() const { return !parser.is_done() && !streams; }

    bhttp::request_parser<bhttp::string_body> parser;
    unsigned version = 11;
    bool asked_keep_alive = false;
    bool expects_continue = false;
    bool upgrade = false;
    request req;
    router::match found;
    std::size_t limit = 0; // of the body; 0 for an upgrade
    bool streams = false;  // the route reads the body itself
    std::shared_ptr<streamed_body> streamed;
    bhttp::request<bhttp::string_body> handshake; // an upgrade's request, for the WebSocket
    detail::refusal refusal{0, nullptr};          // what step::refuse answers
};

// How a step of a request ends, for the session loop to branch on.
enum class step {
    go_on,  // on to the next step
    refuse, // answer exchange::refusal, then close
    close,  // close at once: the client has gone, gone quiet or been cut off
};

// What follows an answer.
enum class after_answer {
    next_request,
    close,
    drain, // the handler left some of the body unread: read and drop it, then close
};

asio::awaitable<void> close_websocket(std::shared_ptr<websocket> ws, int code) {
    // A named reason: GCC 12 destroys some temporaries of a co_await expression twice.
    std::string reason;
    co_await ws->close(code, std::move(reason));
}

} // namespace

struct server::impl {
    impl(asio::io_context& l, asio::thread_pool& w, router r, server_options o)
        : loop(l), workers(w), routes(std::move(r)), options(std::move(o)), acceptor(l),
          accept_pause(l), sessions_changed(l.get_executor()) {}

    asio::io_context& loop;
    asio::thread_pool& workers;
    router routes;
    server_options options;
    tcp::acceptor acceptor;
    std::list<session_entry> sessions;
    asio::steady_timer accept_pause;
    bool stopping = false;
    async::notification sessions_changed;         // a session ended, or stop() was called
    std::shared_ptr<detail::sender_pool> senders; // made for the first page that needs them

    // Both hold `keep`: a session left running past the drain (a handler on a worker) still
    // finds its server.
    asio::awaitable<void> accept_loop(std::shared_ptr<impl> keep);
    asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<impl> keep);
    // The steps of one request, in order: its header with its framing refusal, route and
    // declared length; its body (read whole, or handed to a route that streams it); an upgrade,
    // which ends the session; and after the answer, whether the connection goes on.
    step take_head(connection& c, exchange& ex, boost::system::error_code ec);
    asio::awaitable<step> read_body(connection& c, exchange& ex);
    step take_body(connection& c, exchange& ex);
    asio::awaitable<void> upgrade(connection& c, exchange& ex);
    after_answer keep_alive(connection& c, exchange& ex);
    asio::awaitable<void> refuse(tcp::socket& sock, idle_watch& watch, detail::refusal r);
    void session_ended(std::list<session_entry>::iterator it) {
        sessions.erase(it);
        sessions_changed.notify();
    }
    // Closes the connection accepted first among those waiting for a request (the list is in
    // accept order): false when every connection is busy.
    bool evict_oldest_idle() {
        for (auto& s : sessions) {
            if (s.idle && !s.evicted && s.socket && !s.ws.lock()) {
                boost::system::error_code ec;
                s.evicted = true;
                s.socket->cancel(ec);
                return true;
            }
        }
        return false;
    }
    // Ends every connection at once, whatever it is doing.
    void close_all() {
        boost::system::error_code ec;
        for (auto& s : sessions) {
            if (auto ws = s.ws.lock()) {
                ws->abort();
            } else if (s.socket) {
                s.socket->shutdown(tcp::socket::shutdown_both, ec);
                s.socket->cancel(ec);
            }
        }
    }
    std::shared_ptr<detail::sender_pool> sender_threads() {
        if (!senders)
            senders = std::make_shared<detail::sender_pool>(loop.get_executor());
        return senders;
    }
};

asio::awaitable<void> server::impl::accept_loop(std::shared_ptr<impl> keep) {
    auto log = log::get("qd.http");
    using clock = std::chrono::steady_clock;
    // A failure that repeats (no descriptor left) is logged once per interval, with the count of
    // those in between.
    auto next_failure_log = clock::time_point::min();
    std::size_t unlogged = 0;
    auto next_limit_log = clock::time_point::min();
    while (!stopping) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted)
                break;
            const auto now = clock::now();
            if (now >= next_failure_log) {
                if (unlogged > 0)
                    log->warn("accept failed: {} ({} more failures since the last line)",
                              ec.message(), unlogged);
                else
                    log->warn("accept failed: {}", ec.message());
                unlogged = 0;
                next_failure_log = now + options.accept_log_interval;
            } else {
                ++unlogged;
            }
            // The waiting connection stays in the backlog, and the listener stays readable:
            // trying again at once would only spin until a descriptor is free.
            if (out_of_resources(ec)) {
                accept_pause.expires_after(options.accept_backoff);
                co_await accept_pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        sock.set_option(tcp::no_delay(true));
        ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
        // A newcomer at the cap takes the place of the connection idle the longest; when every
        // one is busy it waits, unanswered, and the ones behind it stay in the backlog.
        if (sessions.size() >= options.max_connections && !evict_oldest_idle()) {
            if (clock::now() >= next_limit_log) {
                log->warn("{} connections open, the most allowed: new ones wait for one to end",
                          sessions.size());
                next_limit_log = clock::now() + options.accept_log_interval;
            }
            co_await sessions_changed.wait_until(
                [this] { return stopping || sessions.size() < options.max_connections; });
            if (stopping)
                break;
        }
        asio::co_spawn(loop, session(std::move(sock), keep), asio::detached);
    }
}

asio::awaitable<void> server::impl::refuse(tcp::socket& sock, idle_watch& watch,
                                           detail::refusal r) {
    // The answer and the rest of the request share one bound: a client that reads nothing, or
    // sends on without end, holds no session.
    watch.expire_after(options.close_linger);
    response res = response::error(r.status, r.detail);
    // The refused request's session, for its access line: a refusal is rare, and a walk of the
    // sessions spares every refusal site from carrying it.
    const session_entry* refused = nullptr;
    for (const auto& s : sessions)
        if (s.socket == &sock)
            refused = &s;
    try {
        // As HTTP/1.1 whatever the request said: its version may be the fault, and the
        // "Connection: close" tells every client that nothing more is read.
        co_await write_answer(sock, res, 11, false, refused, nullptr);
    } catch (const boost::system::system_error&) {
        co_return;
    }
    co_await drop_rest(sock);
}

asio::awaitable<void> server::impl::session(tcp::socket sock, std::shared_ptr<impl> keep) {
    boost::system::error_code pec;
    tcp::endpoint peer = sock.remote_endpoint(pec);
    const std::string peer_address = peer.address().to_string();
    sessions.push_back(
        session_entry{peer_address + ":" + std::to_string(peer.port()), {}, &sock, {}});
    auto entry = std::prev(sessions.end());
    auto watch = std::make_shared<idle_watch>(sock);
    asio::co_spawn(sock.get_executor(), watch_idle(watch), asio::detached);
    struct leave {
        impl* self;
        std::list<session_entry>::iterator it;
        std::shared_ptr<idle_watch> watch;
        ~leave() {
            watch->stop();
            self->session_ended(it);
        }
    } on_exit{this, entry, watch};
    auto access = log::get_deferred("qd.http.access");
    connection c{sock, {}, *entry, *watch, peer_address, peer.port()};
    try {
        while (!stopping) {
            exchange ex(options.header_limit);
            c.entry.idle = true;
            c.entry.request.method.clear();
            c.watch.expire_after(options.idle_timeout);
            const auto hec = co_await read_header(sock, c.buffer, ex.parser);
            step next = take_head(c, ex, hec);
            if (next == step::go_on && ex.body_waits())
                next = co_await read_body(c, ex);
            else if (next == step::go_on)
                next = take_body(c, ex);
            if (next == step::refuse)
                co_await refuse(sock, c.watch, ex.refusal);
            if (next != step::go_on)
                break;
            if (ex.upgrade) {
                co_await upgrade(c, ex);
                break;
            }
            response res = co_await dispatch_found(std::move(ex.found), std::move(ex.req), workers);
            const after_answer then = keep_alive(c, ex);
            const write_deadline deadline{&c.watch, options.write_idle_timeout};
            co_await write_answer(sock, res, ex.version, then == after_answer::next_request,
                                  &c.entry, &deadline);
            if (then == after_answer::drain) {
                c.watch.expire_after(options.close_linger);
                co_await drop_rest(sock);
            }
            if (then != after_answer::next_request)
                break;
        }
    } catch (const std::exception& e) {
        access->debug("session ended: {}", e.what());
    }
    if (entry->socket) {
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_send, ec);
        sock.close(ec);
    }
}

step server::impl::take_head(connection& c, exchange& ex, boost::system::error_code ec) {
    if (ec) {
        auto r = header_refusal(ec, ex.parser);
        if (!r)
            return step::close; // the client has gone or gone quiet, or the server stops
        c.entry.idle = false;
        ex.refusal = *r;
        return step::refuse;
    }
    c.entry.idle = false;
    const auto& hdr = ex.parser.get();
    c.entry.request.method = hdr.method_string();
    c.entry.request.target = hdr.target();
    c.entry.request.version = hdr.version();
    if (auto r = framing_refusal(hdr)) {
        ex.refusal = *r;
        return step::refuse;
    }
    ex.version = hdr.version();
    ex.asked_keep_alive = hdr.keep_alive();
    ex.upgrade = boost::beast::websocket::is_upgrade(hdr);
    if (auto it = hdr.find(bhttp::field::expect); it != hdr.end())
        ex.expects_continue = beast::iequals(it->value(), "100-continue");
    // The route is looked up once, from the header: it gives the body limit and then answers
    // the request.
    ex.req = to_request(hdr, c.peer_address, c.peer_port);
    ex.found = ex.upgrade ? routes.find("WS", ex.req.path, true)
                          : routes.find(ex.req.method, ex.req.path, false);
    if (!ex.upgrade && ex.found.result == router::outcome::found)
        ex.limit = ex.found.hit->options.body_limit;
    else if (!ex.upgrade)
        ex.limit = route_options{}.body_limit;
    ex.parser.body_limit(ex.limit + 1);
    if (hdr.has_content_length() && ex.parser.content_length() &&
        *ex.parser.content_length() > ex.limit) {
        ex.refusal = {413, "Request body too large"};
        return step::refuse;
    }
    // A route that streams its body reads it itself, piece by piece.
    ex.streams = !ex.upgrade && !ex.parser.is_done() && ex.found.result == router::outcome::found &&
                 ex.found.hit->options.stream_body;
    return step::go_on;
}

asio::awaitable<step> server::impl::read_body(connection& c, exchange& ex) {
    if (ex.expects_continue) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(c.sock, asio::buffer(cont), asio::use_awaitable);
    }
    boost::system::error_code ec;
    if (ex.reads_body()) {
        // A body gets time of its own; a request without one goes straight on.
        c.watch.expire_after(options.body_timeout);
        auto [rec, n] = co_await bhttp::async_read(c.sock, c.buffer, ex.parser,
                                                   asio::as_tuple(asio::use_awaitable));
        ec = rec;
    }
    if (ec == bhttp::error::body_limit || (!ec && ex.parser.get().body().size() > ex.limit)) {
        ex.refusal = {413, "Request body too large"};
        co_return step::refuse;
    }
    if (ec) {
        auto r = malformed(ec, "Malformed request body");
        if (!r)
            co_return step::close;
        ex.refusal = *r;
        co_return step::refuse;
    }
    co_return take_body(c, ex);
}

step server::impl::take_body(connection& c, exchange& ex) {
    c.watch.expire_never();
    if (ex.streams) {
        ex.streamed = std::make_shared<streamed_body>(c.sock, c.buffer, std::move(ex.parser),
                                                      c.watch, options.streamed_body, ex.limit);
        ex.req.body_stream = ex.streamed;
        return step::go_on;
    }
    auto msg = ex.parser.release();
    ex.req.body = std::move(msg.body());
    if (ex.upgrade)
        ex.handshake = std::move(msg);
    return step::go_on;
}

asio::awaitable<void> server::impl::upgrade(connection& c, exchange& ex) {
    if (ex.found.result != router::outcome::found) {
        response nf = response::error(404, "Not Found");
        const write_deadline deadline{&c.watch, options.write_idle_timeout};
        co_await write_answer(c.sock, nf, ex.version, false, &c.entry, &deadline);
        co_return;
    }
    ex.req.path_params = std::move(ex.found.params);
    static const auto access = log::get_deferred("qd.http.access");
    access->info("{}:{} - \"WebSocket {}\" [accepted]", ex.req.client_address, ex.req.client_port,
                 ex.req.target);
    ws_handler handler = ex.found.hit->ws;
    c.watch.stop();
    c.entry.socket = nullptr; // the connection is the WebSocket's now
    auto senders = ex.found.hit->options.offload_sends ? sender_threads() : nullptr;
    ws_server_options ws_options = options.websocket;
    if (ex.found.hit->options.max_message != 0)
        ws_options.max_message = ex.found.hit->options.max_message;
    auto ws = co_await detail::accept_websocket(std::move(c.sock), std::move(ex.handshake),
                                                ws_options, senders);
    c.entry.ws = ws;
    co_await handler(ws, std::move(ex.req));
}

after_answer server::impl::keep_alive(connection& c, exchange& ex) {
    bool keep_alive = ex.asked_keep_alive;
    bool unread_body = false;
    if (ex.streamed) {
        ex.streamed->close();
        // What the handler left unread would be taken for the next request.
        unread_body = !ex.streamed->done();
        keep_alive = keep_alive && !unread_body;
    }
    if (stopping || c.entry.close_after)
        keep_alive = false;
    if (unread_body)
        return after_answer::drain;
    return keep_alive ? after_answer::next_request : after_answer::close;
}

server::server(asio::io_context& loop, asio::thread_pool& workers, router routes,
               server_options options)
    : impl_(std::make_shared<impl>(loop, workers, std::move(routes), std::move(options))) {}

server::~server() = default;

void server::listen() {
    if (impl_->options.port < 0 || impl_->options.port > 65535)
        throw boost::system::system_error(asio::error::invalid_argument,
                                          "port " + std::to_string(impl_->options.port) +
                                              " is outside 0-65535");
    auto addr = asio::ip::make_address(impl_->options.host);
    tcp::endpoint ep(addr, static_cast<unsigned short>(impl_->options.port));
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol());
    // A child process must not inherit the listening socket and keep the port taken.
    ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(impl_->loop, impl_->accept_loop(impl_), asio::detached);
}

int server::bound_port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? impl_->options.port : ep.port();
}

void server::stop() {
    impl_->stopping = true;
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->accept_pause.cancel();
    for (auto& s : impl_->sessions) {
        if (auto ws = s.ws.lock()) {
            asio::co_spawn(impl_->loop, close_websocket(ws, 1012), asio::detached);
        } else if (s.socket && s.idle) {
            s.socket->cancel(ec);
        } else {
            s.close_after = true;
        }
    }
    impl_->sessions_changed.notify(); // a paused accept loop ends, drained() may hold already
}

asio::awaitable<void> server::drained() {
    auto self = impl_;
    impl* p = self.get();
    if (co_await async::wait_at_most(
            p->sessions_changed.wait_until([p] { return p->sessions.empty(); }),
            p->options.drain_timeout))
        co_return;
    log::get("qd.http")->warn("{} connections still open {} ms after the stop: closing them",
                              p->sessions.size(), p->options.drain_timeout.count());
    p->close_all();
    // Every connection ends at once now, but for one whose handler is still running on a
    // worker: the stop goes on without it.
    if (!co_await async::wait_at_most(
            p->sessions_changed.wait_until([p] { return p->sessions.empty(); }), LEFT_GRACE))
        log::get("qd.http")->warn("{} requests still running: going on without them",
                                  p->sessions.size());
}

} // namespace qd::http
