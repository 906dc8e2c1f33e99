// The fake lyric service: plain Asio (no Beast) on a loopback server of its own.
#include <fakes/fake_lyric_service.hpp>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <zip.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/params_view.hpp>

#include <fakes/loopback_server.hpp>
#include <support/service.hpp>

namespace qd::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Scripts HTTP answers for tests and serves them over real sockets. The test's thread fills two
// tables, one-off and standing answers, under a mutex; for each accepted socket the server runs a
// session that may do a TLS handshake, reads one request head, records it, looks up its path and
// plays the answer's mode. Each connection carries one request and then closes. TLS material must
// be ready before the server starts, and the server is stopped before the shared state goes, since
// sessions reach that state through a raw pointer.
fake_answer fake_answer::json_body(const nlohmann::ordered_json& value, int status) {
    fake_answer a;
    a.status = status;
    a.body = value.dump();
    return a;
}

fake_answer fake_answer::bytes(std::string body, std::string content_type, int status) {
    fake_answer a;
    a.status = status;
    a.headers = {{"Content-Type", std::move(content_type)}};
    a.body = std::move(body);
    return a;
}

fake_answer fake_answer::redirect(std::string location, int status) {
    fake_answer a;
    a.status = status;
    a.reason = "Found";
    a.headers = {{"Location", std::move(location)}};
    return a;
}

fake_answer fake_answer::stalled() {
    fake_answer a;
    a.how = mode::stall;
    return a;
}

// The option makes "+" decode to a space, as in forms, so "a=1&b=x+y" gives {a, 1} and {b, "x y"}.
// Repeated keys stay as separate pairs.
std::vector<std::pair<std::string, std::string>> decode_query(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto p : boost::urls::params_view(query, boost::urls::encoding_opts(true)))
        out.emplace_back(p.key, p.value);
    return out;
}

std::string gzip_of(const std::string& unit, std::size_t times, const std::string& tail) {
    // The whole input is built in memory first; only the result is small.
    std::string plain;
    plain.reserve(unit.size() * times + tail.size());
    for (std::size_t i = 0; i < times; ++i)
        plain += unit;
    plain += tail;
    // libzip deflates the member; its compressed bytes, CRC and size make the gzip stream.
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* archive = zip_source_buffer_create(nullptr, 0, 0, &err);
    // The extra reference keeps the in-memory archive alive: closing the archive releases one, and
    // the buffer must still be there to be reopened for reading.
    zip_source_keep(archive);
    zip_t* za = zip_open_from_source(archive, ZIP_TRUNCATE, &err);
    if (!za)
        throw std::runtime_error("zip_open_from_source failed");
    // The source points into `plain` without copying it, and libzip compresses only inside
    // zip_close, so `plain` must stay unchanged until then.
    zip_source_t* member = zip_source_buffer(za, plain.data(), plain.size(), 0);
    const zip_int64_t idx = zip_file_add(za, "m", member, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
    if (zip_close(za) != 0)
        throw std::runtime_error("zip_close failed");
    za = zip_open_from_source(archive, ZIP_RDONLY, &err);
    if (!za)
        throw std::runtime_error("zip reopen failed");
    zip_stat_t st;
    zip_stat_index(za, 0, 0, &st);
    std::string deflated(st.comp_size, '\0');
    // With this flag libzip hands out the stored deflate bytes as they are instead of inflating
    // them, which is what a gzip stream carries between its header and trailer.
    zip_file_t* f = zip_fopen_index(za, 0, ZIP_FL_COMPRESSED);
    zip_fread(f, deflated.data(), deflated.size());
    zip_fclose(f);
    zip_close(za);
    zip_error_fini(&err);

    // The length is given because the header holds NUL bytes, at the first of which a plain C
    // string would end.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    out += deflated;
    // Least significant byte first, whatever the host's byte order: 0x01020304 is appended as 04
    // 03 02 01.
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The gzip trailer is the CRC of the uncompressed data, then its size modulo 2^32, hence the
    // narrowing cast.
    le32(st.crc);
    le32(static_cast<std::uint32_t>(st.size));
    return out;
}

namespace {

// A self-signed certificate that is its own authority, for one name.
struct certificate {
    std::string cert_pem;
    std::string key_pem;

    // Builds key and certificate in memory and leaves both as PEM text. Subject and issuer are the
    // same name and the certificate is marked as a CA, so a client can load this one file as its
    // trust root and also accept it as the server's certificate.
    explicit certificate(const std::string& name) {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* x = X509_new();
        // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Valid from an hour ago until a day from now; the hour back allows for small clock
        // differences.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME* subject = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
        X509_set_issuer_name(x, subject);
        const bool is_ip = name.find_first_not_of("0123456789.") == std::string::npos;
        const std::string san = (is_ip ? "IP:" : "DNS:") + name;
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                                  {NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The signature covers everything set above, so it has to come last; a later change to the
        // certificate would invalidate it.
        X509_sign(x, key, EVP_sha256());

        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, x);
        cert_pem = drain(b);
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        key_pem = drain(b);
        BIO_free(b);
        X509_free(x);
        EVP_PKEY_free(key);
    }

    // Copies the text out before the reset, as the pointer leads into the BIO's own memory. The
    // reset empties the BIO so that the key's PEM does not follow the certificate's in the second
    // call.
    static std::string drain(BIO* b) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_reset(b);
        return out;
    }
};

} // namespace

struct fake_lyric_service::impl {
    fake_service_options options;
    temp_dir dir;
    std::optional<ssl::context> tls; // outlives the sessions' streams, which go with the server
    loopback_server server;

    recording<fake_request> seen;
    // Guards the two answer tables and the two counters below, which the test's thread and the
    // server's thread share.
    mutable std::mutex mu;
    std::map<std::string, fake_answer> standing;
    std::map<std::string, std::deque<fake_answer>> once;
    std::uint64_t body_sent = 0;
    int open = 0;

    // One-off answers are used up in the order queued, then the standing one is copied out and
    // stays. With two one-offs and a standing answer, the third and later requests get the
    // standing one. A used-up queue remains in the map, hence the check for empty.
    std::optional<fake_answer> pick(const std::string& path) {
        std::lock_guard lk(mu);
        if (auto it = once.find(path); it != once.end() && !it->second.empty()) {
            fake_answer a = std::move(it->second.front());
            it->second.pop_front();
            return a;
        }
        if (auto it = standing.find(path); it != standing.end())
            return it->second;
        return std::nullopt;
    }

    // Takes the head up to and including the blank line. "GET /a?b=1 HTTP/1.1" has its spaces at 3
    // and 10, giving target "/a?b=1", path "/a" and query "b=1". Nothing is percent-decoded, so
    // answers must be scripted under the path as the client sends it.
    static fake_request parse(const std::string& head) {
        fake_request r;
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto q = r.target.find('?');
        // Without a "?" the position is npos and the substring is the whole target.
        r.path = r.target.substr(0, q);
        r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
        std::size_t at = line_end + 2;
        while (at < head.size()) {
            const auto end = head.find("\r\n", at);
            const std::string line = head.substr(at, end - at);
            at = end == std::string::npos ? head.size() : end + 2;
            const auto colon = line.find(':');
            // Skips the blank line that ends the head, and lines without a colon.
            if (line.empty() || colon == std::string::npos)
                continue;
            std::string value = line.substr(colon + 1);
            // Only leading spaces go; a value of nothing but spaces becomes empty, since npos
            // erases it all.
            value.erase(0, value.find_first_not_of(' '));
            r.header_list.emplace_back(line.substr(0, colon), value);
            r.headers.emplace(line.substr(0, colon), value);
        }
        return r;
    }

    // Waits until the peer goes away (or the fake stops).
    template <class Stream> static asio::awaitable<void> hold(Stream& s) {
        char byte;
        // Bytes that arrive are thrown away; only a read error, end of stream included, ends the
        // wait.
        while (true) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
        }
    }

    template <class Stream> asio::awaitable<void> serve(Stream& s) {
        asio::streambuf buf;
        auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        // The buffer may already hold bytes past the blank line, so only the first n are taken. A
        // request body is not read.
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        fake_request req = parse(head);
        // Recorded before an answer is chosen, so requests that get stalled or dropped show up
        // too.
        seen.add(req);
        fake_answer a = pick(req.path).value_or(
            fake_answer::bytes("{\"detail\":\"Not Found\"}", "application/json", 404));
        // Replaces only the default phrase: a 404 scripted with "OK" goes out as "Not Found", a
        // status outside the table as "Status", and a phrase the test set itself is kept.
        if (a.reason == "OK" && a.status != 200) {
            static const std::map<int, std::string> phrases = {{302, "Found"},
                                                               {400, "Bad Request"},
                                                               {404, "Not Found"},
                                                               {500, "Internal Server Error"},
                                                               {503, "Service Unavailable"}};
            auto it = phrases.find(a.status);
            a.reason = it == phrases.end() ? "Status" : it->second;
        }
        if (a.how == fake_answer::mode::close_at_once)
            co_return;
        if (a.how == fake_answer::mode::stall) {
            co_await hold(s);
            co_return;
        }
        asio::steady_timer timer(server.loop());
        if (a.delay.count() > 0) {
            timer.expires_after(a.delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
        for (const auto& [name, value] : a.headers)
            out += name + ": " + value + "\r\n";
        if (a.how == fake_answer::mode::endless)
            out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        else
            out += "Content-Length: " + std::to_string(a.body.size() * a.repeat) +
                   "\r\nConnection: close\r\n\r\n";
        // Repeated and endless bodies leave here, so drip has no effect on them.
        if (a.how == fake_answer::mode::endless || a.repeat > 1) {
            co_await send_repeated(s, std::move(out), a);
            co_return;
        }
        const bool stall_body = a.how == fake_answer::mode::stall_body;
        std::string body = a.body;
        if (stall_body)
            body.resize(body.size() / 2);
        // Without a drip the head and body go out in one write, and the emptied body makes the
        // loop below do nothing. The bytes are counted before the write, so a client that has read
        // the answer finds them in the count.
        if (a.drip.count() == 0) {
            out += body;
            count_sent(body.size());
            body.clear();
        }
        auto [wec, wn] =
            co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (wec)
            co_return;
        for (char c : body) {
            timer.expires_after(a.drip);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto [dec, dn] = co_await asio::async_write(s, asio::buffer(&c, 1),
                                                        asio::as_tuple(asio::use_awaitable));
            if (dec)
                co_return;
            count_sent(1);
        }
        if (stall_body)
            co_await hold(s);
    }

    void count_sent(std::uint64_t n) {
        std::lock_guard lk(mu);
        body_sent += n;
    }

    // The body `repeat` times, or without end, in blocks of some 64 KiB; the peer going away
    // ends it.
    template <class Stream>
    asio::awaitable<void> send_repeated(Stream& s, std::string head, const fake_answer& a) {
        std::string block;
        while (block.size() < 64 * 1024 && !a.body.empty())
            block += a.body;
        const bool endless = a.how == fake_answer::mode::endless;
        std::uint64_t left = endless ? 0 : a.body.size() * a.repeat;
        // The head travels in front of the first block, in the same write.
        std::string out = std::move(head);
        while (endless || left > 0) {
            std::size_t n =
                endless ? block.size()
                        : static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            if (endless) {
                char size_line[32];
                // A chunk starts with its size in hex, so 65540 bytes are announced as "10004";
                // neither this line nor the closing line break is counted as body.
                std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                out += size_line;
            }
            out.append(block, 0, n);
            if (endless)
                out += "\r\n";
            auto [ec, written] = co_await asio::async_write(s, asio::buffer(out),
                                                            asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            count_sent(n);
            left -= endless ? 0 : n;
            out.clear();
        }
        // Sends the head by itself when there was no body to send; after the loop has run, `out`
        // is empty here.
        co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> session(tcp::socket sock) {
        if (tls) {
            ssl::stream<tcp::socket> s(std::move(sock), *tls);
            auto [ec] = co_await s.async_handshake(ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                co_await serve(s);
                // Ends TLS with a close notification, so the client can tell a finished answer
                // from a cut connection.
                co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
            }
        } else {
            co_await serve(sock);
            boost::system::error_code ignored;
            sock.shutdown(tcp::socket::shutdown_send, ignored);
        }
        // Matches the increment made when the socket was accepted, so failed TLS handshakes are
        // balanced too. The lock is taken after the last suspension point and is not held across
        // one.
        std::lock_guard lk(mu);
        --open;
    }
};

fake_lyric_service::fake_lyric_service(fake_service_options options)
    : impl_(std::make_shared<impl>()) {
    impl_->options = std::move(options);
    // Must be finished before the server starts, because sessions read `tls` without a lock.
    if (impl_->options.tls) {
        certificate cert(impl_->options.tls_name);
        write_file(impl_->dir.path() / "ca.pem", cert.cert_pem);
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate(asio::buffer(cert.cert_pem), ssl::context::pem);
        impl_->tls->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    }
    // The connection is counted before its session begins, so one still in its TLS handshake is
    // already open.
    impl_->server.start([i = impl_.get()](tcp::socket sock) {
        {
            std::lock_guard lk(i->mu);
            ++i->open;
        }
        return i->session(std::move(sock));
    });
}

fake_lyric_service::~fake_lyric_service() {
    // Comes before `impl_` is released, as the sessions use it through a raw pointer.
    impl_->server.stop();
}

int fake_lyric_service::port() const {
    return impl_->server.port();
}

std::string fake_lyric_service::origin() const {
    return std::string(impl_->options.tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port());
}

// The file exists only when TLS is on.
std::filesystem::path fake_lyric_service::ca_file() const {
    return impl_->dir.path() / "ca.pem";
}

// Replaces an earlier standing answer for the path. The key has no query: "/a" also answers
// "/a?x=1".
void fake_lyric_service::answer(const std::string& path, fake_answer a) {
    std::lock_guard lk(impl_->mu);
    impl_->standing[path] = std::move(a);
}

// Further calls for the same path queue up behind this one.
void fake_lyric_service::answer_once(const std::string& path, fake_answer a) {
    std::lock_guard lk(impl_->mu);
    impl_->once[path].push_back(std::move(a));
}

std::vector<fake_request> fake_lyric_service::requests() const {
    return impl_->seen.all();
}

std::vector<fake_request> fake_lyric_service::requests_to(const std::string& path) const {
    std::vector<fake_request> out;
    // Compares the path without the query, so "/a?x=1" counts as a request to "/a".
    for (const auto& r : impl_->seen.all())
        if (r.path == path)
            out.push_back(r);
    return out;
}

int fake_lyric_service::connections() const {
    return impl_->server.connections();
}

std::uint64_t fake_lyric_service::body_bytes_sent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->body_sent;
}

int fake_lyric_service::open_connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->open;
}

bool fake_lyric_service::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return impl_->seen.wait_size(n, timeout);
}

} // namespace qd::test
