// The fake relay: Beast over a TCP or TLS stream on a loopback server of its own.
#include <fakes/fake_relay.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fakes/loopback_server.hpp>

namespace qd::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using njson = nlohmann::ordered_json;

namespace {

// Plays a pairing and screen relay over TCP or TLS. Each connection is served request by request:
// pairing posts get a scripted or freshly issued code and secret, and an upgrade on the screen
// path is checked against those codes and then becomes a WebSocket with one reading and one
// writing coroutine. Pairing state is shared with the tests under a mutex. The list of live
// screens belongs to the server's thread, so sends, closes, drops and stalls are posted there.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
const std::string SCREEN_PATH = "/remoteservice/ws/screen";

struct screen_job {
    std::optional<std::string> text; // none: close with `code`
    int code = 1000;
};

// Hides the stream type, so that one list can hold screens over plain TCP and over TLS.
struct screen_base {
    virtual ~screen_base() = default;
    virtual void queue(screen_job j) = 0;
    virtual void drop() = 0;
    virtual void set_stalled(bool stalled) = 0;
};

} // namespace

struct fake_relay::impl {
    // The server reads the address before `options` takes the struct by move, which relies on
    // their declaration order.
    explicit impl(fake_relay_options o) : server(o.address), options(std::move(o)) {}

    loopback_server server;
    fake_relay_options options;
    // Also the switch between plain and TLS: sessions do a TLS handshake exactly when it holds a
    // context.
    std::optional<ssl::context> tls;

    // Only on the fake's thread.
    std::vector<std::shared_ptr<screen_base>> live;
    // Kept apart from the screens' own flags so that those connecting during a stall start
    // stalled.
    bool screens_stalled = false;

    recording<relay_request> requests; // pairing requests and screen upgrades
    recording<std::string> targets;    // screen upgrade targets
    recording<std::string> received;   // text frames from screens
    recording<std::size_t> written;    // bytes of each pairing answer sent

    mutable std::mutex mu;
    std::deque<relay_answer> claim_answers, refresh_answers;
    // Codes stay here after they are revoked; `revoked` is checked as well.
    std::map<std::string, std::string> issued; // code -> secret
    std::set<std::string> revoked;
    int issued_count = 0;
    std::string last_code, last_secret;
    int refuse_status = 0;
    int handshakes = 0;
    int open = 0;

    // Under mu.
    njson issue_pair() {
        // The counter makes each pair new: the first is "100001" with "secret-1", the second
        // "100002" with "secret-2".
        ++issued_count;
        last_code = std::to_string(100000 + issued_count);
        last_secret = "secret-" + std::to_string(issued_count);
        issued[last_code] = last_secret;
        return njson{{"code", last_code}, {"secret", last_secret}};
    }

    relay_answer pairing_answer(const relay_request& r) {
        std::lock_guard lk(mu);
        const bool claim = r.target == "/remoteservice/api/pairing-code";
        auto& queued = claim ? claim_answers : refresh_answers;
        // Scripted answers go first and skip the bookkeeping below: no code is issued or revoked,
        // and the last code and secret stay as they were.
        if (!queued.empty()) {
            relay_answer a = queued.front();
            queued.pop_front();
            return a;
        }
        if (claim)
            return {200, issue_pair().dump()};
        // Parsing without exceptions turns bad JSON into a value that is not an object, so it gets
        // the 422 like missing or non-string fields.
        njson body = njson::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("code") || !body.contains("secret") ||
            !body["code"].is_string() || !body["secret"].is_string())
            return {422, R"({"detail":"bad body"})"};
        const std::string code = body["code"], secret = body["secret"];
        auto it = issued.find(code);
        if (it == issued.end() || it->second != secret || revoked.count(code))
            return {403, R"({"detail":"凭证无效"})"};
        // A refresh uses up the old code: after 100001 is refreshed into 100002, refreshing 100001
        // again gives 403.
        revoked.insert(code);
        return {200, issue_pair().dump()};
    }

    // 0 to accept a screen with this upgrade target, else the status to refuse it with.
    int screen_refusal(const std::string& target) {
        std::lock_guard lk(mu);
        // A refusal set by the test comes before all checks of the target.
        if (refuse_status != 0)
            return refuse_status;
        auto url = boost::urls::parse_origin_form(target);
        if (!url)
            return 400;
        std::string code, secret;
        bool has_secret = false;
        // If a key is repeated, its last value counts.
        for (auto p : url->params()) {
            if (p.key == "code")
                code = p.value;
            if (p.key == "secret") {
                secret = p.value;
                has_secret = true;
            }
        }
        if (code.empty() || revoked.count(code))
            return 403;
        auto it = issued.find(code);
        // The secret is compared only when one is sent and the code was issued here. With 100001
        // issued, "?code=100001" is accepted, the same with a wrong secret gets 403, and a code
        // never issued passes unless it was revoked.
        if (has_secret && it != issued.end() && it->second != secret)
            return 403;
        return 0;
    }

    template <class Stream> struct screen : screen_base {
        explicit screen(Stream s)
            : ws(std::move(s)), wake(ws.get_executor()), resume(ws.get_executor()) {}
        bws::stream<Stream> ws;
        std::deque<screen_job> out;
        // Two signals without deadlines: `wake` tells the writer about new jobs, `resume` tells
        // the reader that its stall may be over.
        asio::steady_timer wake, resume;
        bool ended = false;
        bool stalled = false;

        void queue(screen_job j) override {
            if (ended)
                return;
            out.push_back(std::move(j));
            wake.cancel();
        }
        // Cuts the TCP connection with no WebSocket close, as a network failure would. Closing the
        // socket fails pending reads and writes, and the cancels free whichever coroutine waits on
        // a timer; `ended` is set first so that both see it.
        void drop() override {
            ended = true;
            boost::system::error_code ec;
            beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(ws).socket().close(ec);
            wake.cancel();
            resume.cancel();
        }
        // The reader wakes on either change and checks the flag again. A read already waiting is
        // not interrupted, so one more message may still be taken in after a stall begins.
        void set_stalled(bool s) override {
            stalled = s;
            resume.cancel();
        }
    };

    // The only place that writes messages to the screen, as the stream allows one write at a time.
    // It drains the queue in order, sleeps while it is empty, and returns after a close, a failed
    // write or the end of the reader.
    template <class Stream> static asio::awaitable<void> writer(std::shared_ptr<screen<Stream>> c) {
        while (true) {
            while (c->out.empty() && !c->ended) {
                // Waits without a deadline; only a cancel ends the wait, and the loop then checks
                // the queue and the flag again.
                c->wake.expires_at(asio::steady_timer::time_point::max());
                co_await c->wake.async_wait(use);
            }
            if (c->out.empty())
                co_return;
            screen_job j = std::move(c->out.front());
            c->out.pop_front();
            if (!j.text) {
                co_await c->ws.async_close(static_cast<bws::close_code>(j.code), use);
                c->ended = true;
                co_return;
            }
            c->ws.text(true);
            auto [ec, n] = co_await c->ws.async_write(asio::buffer(*j.text), use);
            if (ec) {
                c->ended = true;
                co_return;
            }
        }
    }

    template <class Stream>
    static asio::awaitable<void> run_screen(impl* self, std::shared_ptr<screen<Stream>> c,
                                            bhttp::request<bhttp::string_body> req) {
        c->ws.read_message_max(64 * 1024 * 1024);
        c->ws.auto_fragment(false);
        // The upgrade request was already read from the stream, so it is passed in here; accepting
        // without it would wait for a second one.
        auto [aec] = co_await c->ws.async_accept(req, use);
        if (aec)
            co_return;
        {
            std::lock_guard lk(self->mu);
            ++self->open;
            ++self->handshakes;
        }
        // No suspension lies between this copy and joining `live`, so a stall switched on or off
        // cannot slip through between them.
        c->stalled = self->screens_stalled;
        self->live.push_back(c);
        asio::co_spawn(self->server.loop(), writer(c), asio::detached);
        while (!c->ended) {
            // While stalled nothing is read, so the sender's data backs up in the socket buffers.
            // When a drop ends the wait, the read below fails on the closed socket and leaves the
            // loop.
            while (c->stalled && !c->ended) {
                c->resume.expires_at(asio::steady_timer::time_point::max());
                co_await c->resume.async_wait(use);
            }
            beast::flat_buffer buf;
            auto [ec, n] = co_await c->ws.async_read(buf, use);
            if (ec)
                break;
            // Binary frames are read but not recorded.
            if (c->ws.got_text())
                self->received.add(beast::buffers_to_string(buf.data()));
        }
        // Set before the cancel, so the writer finds the flag when it wakes and can return once
        // its queue is empty.
        c->ended = true;
        c->wake.cancel();
        std::erase(self->live, c);
        std::lock_guard lk(self->mu);
        --self->open;
    }

    template <class Stream> static asio::awaitable<void> serve(impl* self, Stream stream) {
        // Outlives the single request, since a read may bring in the first bytes of the next one.
        beast::flat_buffer buf;
        while (true) {
            bhttp::request<bhttp::string_body> req;
            auto [ec, n] = co_await bhttp::async_read(stream, buf, req, use);
            if (ec)
                co_return;
            // Copies what is needed later, as the request itself is moved into the screen on an
            // upgrade.
            relay_request r{std::string(req.method_string()), std::string(req.target()), req.body(),
                            std::chrono::steady_clock::now()};
            self->requests.add(r);
            const std::string path = r.target.substr(0, r.target.find('?'));
            // An upgrade on another path falls through to the ordinary answers below and gets a
            // 404.
            if (bws::is_upgrade(req) && path == SCREEN_PATH) {
                // Noted before the check, so refused screens are listed too.
                self->targets.add(r.target);
                if (int refusal = self->screen_refusal(r.target)) {
                    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(refusal),
                                                            req.version()};
                    res.set(bhttp::field::content_type, "application/json");
                    res.body() = R"({"detail":"refused"})";
                    res.prepare_payload();
                    res.keep_alive(false);
                    co_await bhttp::async_write(stream, res, use);
                    co_return;
                }
                // Turns off the TCP stream's own timeout, which must not cut a WebSocket that is
                // meant to stay open.
                beast::get_lowest_layer(stream).expires_never();
                // The stream moves into the screen, so this coroutine must not use it again and
                // returns once the screen ends.
                auto c = std::make_shared<screen<Stream>>(std::move(stream));
                co_await run_screen(self, c, std::move(req));
                co_return;
            }
            relay_answer a{404, R"({"detail":"Not Found"})"};
            const bool pairing =
                r.method == "POST" && (path == "/remoteservice/api/pairing-code" ||
                                       path == "/remoteservice/api/pairing-code/refresh");
            if (pairing)
                a = self->pairing_answer(r);
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status),
                                                    req.version()};
            res.set(bhttp::field::content_type, "application/json");
            // Set after the default, so an answer can bring its own content type; of several
            // headers with one name the last remains.
            for (const auto& [name, value] : a.headers)
                res.set(name, value);
            res.body() = std::move(a.body);
            res.prepare_payload();
            // Follows the client's wish, so one connection can carry a claim and later a refresh.
            res.keep_alive(req.keep_alive());
            auto [wec, wn] = co_await bhttp::async_write(stream, res, use);
            // The count covers the whole message, head and body, not the body alone.
            if (pairing)
                self->written.add(wn);
            if (wec || !req.keep_alive())
                co_return;
        }
    }

    static asio::awaitable<void> start_session(impl* self, tcp::socket sock) {
        beast::tcp_stream tcp_stream(std::move(sock));
        if (!self->tls) {
            co_await serve(self, std::move(tcp_stream));
            co_return;
        }
        // The stream refers to the context rather than owning it, so `tls` must stay in place
        // while sessions run.
        beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *self->tls);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use);
        if (ec)
            co_return;
        co_await serve(self, std::move(stream));
    }
};

fake_relay::fake_relay(fake_relay_options options)
    : impl_(std::make_shared<impl>(std::move(options))) {
    // Giving a certificate file is what turns TLS on. It is loaded before the start because
    // sessions read `tls` without a lock.
    if (!impl_->options.cert_file.empty()) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(impl_->options.cert_file.string());
        impl_->tls->use_private_key_file(impl_->options.key_file.string(), ssl::context::pem);
    }
    impl_->server.stall(impl_->options.stall);
    impl_->server.start(
        [i = impl_.get()](tcp::socket sock) { return impl::start_session(i, std::move(sock)); });
}

fake_relay::~fake_relay() {
    // Precedes the release of `impl_`, to which the sessions hold a raw pointer.
    impl_->server.stop();
}

int fake_relay::port() const {
    return impl_->server.port();
}

// A given host replaces the listening address in the URL only, for example when the certificate is
// made for a name.
std::string fake_relay::base_url(const std::string& host) const {
    return std::string(impl_->tls ? "https://" : "http://") +
           (host.empty() ? impl_->options.address : host) + ":" + std::to_string(port());
}

// Each queued answer serves one claim, in order; after that, claims issue new pairs again.
void fake_relay::queue_claim_answer(relay_answer a) {
    std::lock_guard lk(impl_->mu);
    impl_->claim_answers.push_back(std::move(a));
}

void fake_relay::queue_refresh_answer(relay_answer a) {
    std::lock_guard lk(impl_->mu);
    impl_->refresh_answers.push_back(std::move(a));
}

// Affects later refreshes and upgrades; a screen already connected stays open.
void fake_relay::revoke(const std::string& code) {
    std::lock_guard lk(impl_->mu);
    impl_->revoked.insert(code);
}

std::string fake_relay::last_code() const {
    std::lock_guard lk(impl_->mu);
    return impl_->last_code;
}

std::string fake_relay::last_secret() const {
    std::lock_guard lk(impl_->mu);
    return impl_->last_secret;
}

std::vector<relay_request> fake_relay::requests() const {
    return impl_->requests.all();
}

std::vector<std::size_t> fake_relay::pairing_answers_written() const {
    return impl_->written.all();
}

// Any status but 0 refuses every new screen; 0 brings back the normal checks.
void fake_relay::refuse_screens(int status) {
    std::lock_guard lk(impl_->mu);
    impl_->refuse_status = status;
}

int fake_relay::handshakes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->handshakes;
}

int fake_relay::open_screens() const {
    std::lock_guard lk(impl_->mu);
    return impl_->open;
}

int fake_relay::tcp_connections() const {
    return impl_->server.connections();
}

std::vector<std::string> fake_relay::screen_targets() const {
    return impl_->targets.all();
}

std::vector<std::string> fake_relay::received() const {
    return impl_->received.all();
}

void fake_relay::send(const std::string& text) {
    send_all({text});
}

void fake_relay::send_all(const std::vector<std::string>& texts) {
    // The texts are copied into the task, as it may run after the caller's vector is gone. Each
    // screen gets them in the order given, with nothing from another call in between.
    impl_->server.post([i = impl_.get(), texts] {
        for (auto& c : i->live)
            for (const auto& t : texts)
                c->queue(screen_job{t, 1000});
    });
}

void fake_relay::close_screens(int code) {
    impl_->server.post([i = impl_.get(), code] {
        for (auto& c : i->live)
            c->queue(screen_job{std::nullopt, code});
    });
}

void fake_relay::drop_screens() {
    impl_->server.post([i = impl_.get()] {
        // Works on a copy that keeps the screens alive and leaves the loop independent of changes
        // to `live`.
        auto live = i->live;
        for (auto& c : live)
            c->drop();
    });
}

void fake_relay::stall_screens(bool stalled) {
    impl_->server.post([i = impl_.get(), stalled] {
        // Remembers the state for screens still to come, then tells the connected ones.
        i->screens_stalled = stalled;
        for (auto& c : i->live)
            c->set_stalled(stalled);
    });
}

// Splits a payload into a begin message, numbered base64 chunks and a commit. Ten bytes in chunks
// of 4 give pieces of 4, 4 and 2 and so five messages; an empty payload gives just begin and
// commit. `chunk_bytes` must be above zero, as it is a divisor.
std::vector<std::string> chunked_transfer(const std::string& transfer_id,
                                          const std::string& payload, std::size_t chunk_bytes,
                                          const std::string& begin_extra) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(payload.data(), payload.size(), digest, &len, EVP_sha256(), nullptr);
    std::string sha;
    for (unsigned int i = 0; i < len; ++i) {
        static constexpr char hex[] = "0123456789abcdef";
        // High half first, so the byte 0xAF becomes "af".
        sha += hex[digest[i] >> 4];
        sha += hex[digest[i] & 0x0F];
    }
    // Division rounded up: (10 + 4 - 1) / 4 = 3.
    const std::size_t count = (payload.size() + chunk_bytes - 1) / chunk_bytes;
    std::vector<std::string> out;
    njson b{{"type", "SYNC_BEGIN"}, {"transferId", transfer_id}, {"payloadBytes", payload.size()},
            {"chunkCount", count},  {"chunkBytes", chunk_bytes}, {"payloadSha256", sha}};
    std::string begin = b.dump();
    // Swaps the closing brace for the extra text, which must be bare JSON members such as "x":1
    // without braces or a leading comma.
    if (!begin_extra.empty())
        begin = begin.substr(0, begin.size() - 1) + "," + begin_extra + "}";
    out.push_back(begin);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string piece = payload.substr(i * chunk_bytes, chunk_bytes);
        // Base64 turns every started group of 3 bytes into 4 characters, and the encoder adds a
        // NUL: 4 bytes need 4 * 2 + 1 = 9. The resize below cuts the NUL off again, leaving 8.
        std::string data(4 * ((piece.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                                      reinterpret_cast<const unsigned char*>(piece.data()),
                                      static_cast<int>(piece.size()));
        data.resize(static_cast<std::size_t>(n));
        out.push_back(
            njson{{"type", "SYNC_CHUNK"}, {"transferId", transfer_id}, {"index", i}, {"data", data}}
                .dump());
    }
    // Repeats the digest and size of the whole payload, not of the encoded chunks, matching the
    // begin message.
    out.push_back(njson{{"type", "SYNC_COMMIT"},
                        {"transferId", transfer_id},
                        {"payloadSha256", sha},
                        {"payloadBytes", payload.size()}}
                      .dump());
    return out;
}

} // namespace qd::test
