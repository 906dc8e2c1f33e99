#include <http/client.hpp>

// The calls go through the table of the library opened on first use (below), not through the
// header's type-checking macros of the same names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <async.hpp>
#include <http/name_lookup.hpp>
#include <http/tls_client.hpp>
#include <platform/library.hpp>
#include <util/values.hpp>

namespace qd::http {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

std::optional<std::string> fetch_response::header(std::string_view name) const {
    auto it = headers.find(name);
    if (it == headers.end())
        return std::nullopt;
    return it->second;
}

std::string form_encode(const name_values& params) {
    const boost::urls::encoding_opts opts(true, false, false);
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty())
            out += '&';
        out += boost::urls::encode(name, boost::urls::unreserved_chars, opts);
        out += '=';
        out += boost::urls::encode(value, boost::urls::unreserved_chars, opts);
    }
    return out;
}

std::string with_query(std::string url, const name_values& params) {
    if (params.empty())
        return url;
    return url + "?" + form_encode(params);
}

std::optional<fetch_error> status_failure(const fetch_response& response, std::string_view url) {
    if (response.status >= 200 && response.status <= 299)
        return std::nullopt;
    std::string what = "HTTP status " + std::to_string(response.status);
    if (!response.reason.empty())
        what += " " + response.reason;
    what += " for url '" + std::string(url) + "'";
    return fetch_error(fetch_error::kind::status, what, response.status);
}

void raise_for_status(const fetch_response& response, std::string_view url) {
    if (auto failed = status_failure(response, url))
        throw std::move(*failed);
}

namespace {

// The encodings offered, and the only ones read: curl would decode any it was built with
// (brotli, zstd) whatever was offered, and zstd's window alone may take 128 MiB.
constexpr const char* OFFERED_ENCODINGS = "gzip, deflate";

bool readable_encoding(std::string_view value) {
    while (!value.empty()) {
        auto comma = value.find(',');
        const std::string token = util::lower_ascii(util::trim_ows(value.substr(0, comma)));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (!token.empty() && token != "gzip" && token != "x-gzip" && token != "deflate" &&
            token != "identity")
            return false;
    }
    return true;
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;
    if (bytes >= MiB && bytes % MiB == 0)
        return std::to_string(bytes / MiB) + " MiB";
    if (bytes >= KiB && bytes % KiB == 0)
        return std::to_string(bytes / KiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// libcurl is opened with the first request, not linked (platform/library.hpp): with the
// libraries it brings (TLS, SSH, LDAP, Kerberos, HTTP/2, IDN, compression) it would take most of
// the service's start-up time and resident memory, and many runs never ask an outside service
// anything.
#define QD_CURL_FUNCTIONS(X)                                                                       \
    X(curl_global_init)                                                                            \
    X(curl_version_info)                                                                           \
    X(curl_multi_init)                                                                             \
    X(curl_multi_setopt)                                                                           \
    X(curl_multi_add_handle)                                                                       \
    X(curl_multi_remove_handle)                                                                    \
    X(curl_multi_socket_action)                                                                    \
    X(curl_multi_info_read)                                                                        \
    X(curl_multi_cleanup)                                                                          \
    X(curl_easy_init)                                                                              \
    X(curl_easy_setopt)                                                                            \
    X(curl_easy_getinfo)                                                                           \
    X(curl_easy_strerror)                                                                          \
    X(curl_easy_cleanup)                                                                           \
    X(curl_slist_append)                                                                           \
    X(curl_slist_free_all)

struct curl_library {
    QD_CURL_FUNCTIONS(QD_LIBRARY_FUNCTION)
    std::string failure;
};

curl_library open_curl() {
    return platform::open_library<curl_library>(
        QD_CURL_SONAME, [](curl_library& t, platform::library& lib) {
            QD_CURL_FUNCTIONS(QD_LIBRARY_FIND)
            if (!lib.usable())
                return;
            // Only the OpenSSL build will do: the TLS context it hands to on_ssl_context gets its
            // trust through OpenSSL's calls.
            const curl_version_info_data* info = t.curl_version_info(CURLVERSION_NOW);
            const std::string_view tls = info && info->ssl_version ? info->ssl_version : "";
            if (tls.rfind("OpenSSL/", 0) != 0)
                lib.fail("libcurl is not built on OpenSSL (its TLS: " +
                         std::string(tls.empty() ? "none" : tls) + ")");
            else if (t.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
                lib.fail("libcurl could not be initialised");
        });
}

const curl_library& curl_instance() {
    static const curl_library lib = open_curl();
    return lib;
}

// The library for a request; throws fetch_error (transport) when it cannot be used. The first
// request opens it on a thread of its own ("curl loader", which then ends) and waits for it on
// its executor meanwhile: loading libcurl with its libraries takes tens of milliseconds, for
// which the event loop would otherwise stand still. The thread touches nothing but the library
// table, so a loop that goes away meanwhile leaves it nothing to reach.
asio::awaitable<const curl_library*> curl_for_request() {
    static std::atomic<bool> opened{false};
    static std::once_flag loader;
    if (!opened.load(std::memory_order_acquire)) {
        std::call_once(loader, [] {
            std::thread([] {
                pthread_setname_np(pthread_self(), "curl loader");
                curl_instance();
                opened.store(true, std::memory_order_release);
            }).detach();
        });
        asio::steady_timer wait(co_await asio::this_coro::executor);
        while (!opened.load(std::memory_order_acquire)) {
            wait.expires_after(std::chrono::milliseconds(1));
            co_await wait.async_wait(asio::use_awaitable);
        }
    }
    const curl_library& lib = curl_instance();
    if (!lib.failure.empty())
        throw fetch_error(fetch_error::kind::transport, lib.failure);
    co_return &lib;
}

using done_handler = asio::any_completion_handler<void(std::exception_ptr, fetch_response)>;

// One request: its own multi handle (so no connection is ever shared), the sockets curl asked
// to watch, curl's timer and the idle watchdog. Curl's callbacks only record; every call into
// curl that can finish the transfer happens from an Asio handler.
class transfer : public std::enable_shared_from_this<transfer> {
public:
    // `pinned`: the URL's host with its addresses as CURLOPT_RESOLVE takes them, or "".
    transfer(const curl_library& lib, asio::any_io_executor ex, fetch_request req,
             std::string pinned)
        : curl_(lib), ex_(std::move(ex)), req_(std::move(req)), pinned_(std::move(pinned)),
          curl_timer_(ex_), watchdog_(ex_) {}

    ~transfer() { release_curl(); }

    void start(done_handler handler) {
        // Constructed in place: Boost 1.81's move assignment of the handler type recurses.
        handler_.emplace(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            std::weak_ptr<transfer> weak = weak_from_this();
            slot.assign([weak](asio::cancellation_type) {
                if (auto self = weak.lock())
                    asio::post(self->ex_, [self] {
                        self->finish(std::make_exception_ptr(
                            boost::system::system_error(asio::error::operation_aborted)));
                    });
            });
        }
        if (!setup()) {
            finish(std::make_exception_ptr(
                fetch_error(fetch_error::kind::transport, "could not set up the request")));
            return;
        }
        last_activity_ = clock::now();
        arm_watchdog(req_.idle_timeout);
        if (curl_.curl_multi_add_handle(multi_, easy_) != CURLM_OK)
            finish(std::make_exception_ptr(
                fetch_error(fetch_error::kind::transport, "could not start the request")));
    }

private:
    struct watched {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        bool owned = false; // opened by us: closed by us when curl lets it go
        int wanted = CURL_POLL_NONE;
        bool reading = false;
        bool writing = false;
        std::uint64_t generation = 0; // tells a reused descriptor number from the one it replaced
    };

    watched& add_socket(curl_socket_t fd, bool owned) {
        auto& w = sockets_[fd];
        w.descriptor = std::make_unique<asio::posix::stream_descriptor>(ex_, fd);
        w.owned = owned;
        w.generation = ++generations_;
        return w;
    }

    bool setup() {
        multi_ = curl_.curl_multi_init();
        easy_ = curl_.curl_easy_init();
        if (!multi_ || !easy_)
            return false;
        curl_.curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &transfer::on_socket);
        curl_.curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_.curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &transfer::on_timer);
        curl_.curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

        for (const auto& [name, value] : req_.headers)
            headers_ = curl_.curl_slist_append(headers_, (name + ": " + value).c_str());

        const long timeout_ms = static_cast<long>(req_.idle_timeout.count());
        curl_.curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str());
        if (req_.method == "POST") {
            curl_.curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(req_.body.size()));
            curl_.curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, req_.body.c_str());
        } else if (req_.method == "GET") {
            curl_.curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        } else {
            return false;
        }
        curl_.curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        if (!pinned_.empty()) {
            resolved_ = curl_.curl_slist_append(resolved_, pinned_.c_str());
            curl_.curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolved_);
        }
        curl_.curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_.curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_.curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, req_.follow_redirects ? 1L : 0L);
        curl_.curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, OFFERED_ENCODINGS);
        curl_.curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_.curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
        curl_.curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
        curl_.curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        curl_.curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_.curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        // Curl's built-in bundle path would ignore SSL_CERT_FILE and SSL_CERT_DIR: the store is
        // filled by the same rule as the client WebSocket's, in the TLS context curl hands over.
        curl_.curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
        curl_.curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
        curl_.curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &transfer::on_ssl_context);
        curl_.curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
        curl_.curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
        curl_.curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &transfer::on_body);
        curl_.curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_.curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &transfer::on_header);
        curl_.curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_.curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &transfer::on_open_socket);
        curl_.curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
        curl_.curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &transfer::on_close_socket);
        curl_.curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
        return true;
    }

    // --- curl's callbacks: record and arm waits, never finish here ---

    static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* self_p) {
        auto* self = static_cast<transfer*>(self_p);
        tls_trust trust;
        if (!self->req_.ca_file.empty())
            trust.ca_file = self->req_.ca_file;
        apply_trust(static_cast<ssl_ctx_st*>(ssl_ctx), trust);
        return CURLE_OK;
    }

    static curl_socket_t on_open_socket(void* self_p, curlsocktype, curl_sockaddr* addr) {
        auto* self = static_cast<transfer*>(self_p);
        const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd < 0)
            return CURL_SOCKET_BAD;
        self->add_socket(fd, true);
        return fd;
    }

    static int on_close_socket(void* self_p, curl_socket_t fd) {
        auto* self = static_cast<transfer*>(self_p);
        auto it = self->sockets_.find(fd);
        if (it == self->sockets_.end() || !it->second.owned)
            return ::close(fd);
        boost::system::error_code ignored;
        it->second.descriptor->close(ignored);
        self->sockets_.erase(it);
        return 0;
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self_p, void*) {
        auto* self = static_cast<transfer*>(self_p);
        auto it = self->sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it == self->sockets_.end())
                return 0;
            boost::system::error_code ignored;
            it->second.wanted = CURL_POLL_NONE;
            it->second.descriptor->cancel(ignored);
            if (!it->second.owned) {
                it->second.descriptor->release();
                self->sockets_.erase(it);
            }
            return 0;
        }
        if (it == self->sockets_.end()) {
            // A socket curl opened itself (its resolver's wake-up pipe): watched, never closed.
            self->add_socket(fd, false);
            it = self->sockets_.find(fd);
        }
        it->second.wanted = what;
        self->arm(fd);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* self_p) {
        auto* self = static_cast<transfer*>(self_p);
        if (timeout_ms < 0) {
            self->curl_timer_.cancel();
            return 0;
        }
        self->curl_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        self->curl_timer_.async_wait([weak = self->weak_from_this()](
                                         const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec || self->done_)
                return;
            int running = 0;
            self->curl_.curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
            self->check_done();
        });
        return 0;
    }

    // Called with the decoded bytes, a few KiB at a time: a compressed answer is inflated only
    // as far as the limit allows.
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self_p) {
        auto* self = static_cast<transfer*>(self_p);
        auto& body = self->response_.body;
        if (size * n > self->req_.body_limit - body.size()) {
            self->refusal_ = "the answer's body is larger than " + size_text(self->req_.body_limit);
            self->refusal_kind_ = fetch_error::kind::too_large;
            return 0; // ends the transfer
        }
        body.append(data, size * n);
        return size * n;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self_p) {
        auto* self = static_cast<transfer*>(self_p);
        std::string_view line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line (after a 1xx answer or a followed redirect) starts afresh.
            self->response_.headers.clear();
            self->response_.reason.clear();
            auto sp = line.find(' ');
            auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
            if (sp2 != std::string_view::npos)
                self->response_.reason = std::string(line.substr(sp2 + 1));
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            const std::string name(line.substr(0, colon));
            if (util::iequal_ascii(name, "Content-Encoding") && !readable_encoding(value)) {
                self->refusal_ =
                    "the answer came in an encoding that was not offered: " + std::string(value);
                self->refusal_kind_ = fetch_error::kind::transport;
                return 0; // ends the transfer before any of the body is decoded
            }
            self->response_.headers.emplace(name, std::string(value));
        }
        return size * n;
    }

    // --- Asio side ---

    void arm(curl_socket_t fd) {
        auto it = sockets_.find(fd);
        if (it == sockets_.end() || done_)
            return;
        auto& w = it->second;
        auto wait = [&](bool& pending, asio::posix::descriptor_base::wait_type type, int dir) {
            pending = true;
            w.descriptor->async_wait(type, [self = shared_from_this(), fd, gen = w.generation,
                                            dir](auto ec) { self->on_ready(fd, gen, dir, ec); });
        };
        if ((w.wanted & CURL_POLL_IN) && !w.reading)
            wait(w.reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
        if ((w.wanted & CURL_POLL_OUT) && !w.writing)
            wait(w.writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }

    void on_ready(curl_socket_t fd, std::uint64_t generation, int direction,
                  const boost::system::error_code& ec) {
        auto it = sockets_.find(fd);
        if (it == sockets_.end() || it->second.generation != generation)
            return;
        (direction == CURL_CSELECT_IN ? it->second.reading : it->second.writing) = false;
        if (done_)
            return;
        if (ec == asio::error::operation_aborted) {
            // Cancelled when curl let the socket go; it may want it again since.
            arm(fd);
            return;
        }
        last_activity_ = clock::now();
        int running = 0;
        curl_.curl_multi_socket_action(multi_, fd, ec ? CURL_CSELECT_ERR : direction, &running);
        check_done();
        arm(fd);
    }

    // The watchdog's wait is pending for as long as the transfer runs, and it is what keeps the
    // transfer alive: a loop that goes away without running it frees the transfer with it.
    void arm_watchdog(clock::duration after) {
        watchdog_.expires_after(after);
        watchdog_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->done_)
                return;
            const auto idle = clock::now() - self->last_activity_;
            if (idle < self->req_.idle_timeout) {
                self->arm_watchdog(self->req_.idle_timeout - idle);
                return;
            }
            const auto secs = std::chrono::duration<double>(self->req_.idle_timeout).count();
            char text[96];
            std::snprintf(text, sizeof text, "timed out: nothing received or sent for %g s", secs);
            self->finish(std::make_exception_ptr(fetch_error(fetch_error::kind::timeout, text)));
        });
    }

    void check_done() {
        int left = 0;
        while (CURLMsg* msg = curl_.curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE || done_)
                continue;
            const CURLcode rc = msg->data.result;
            if (rc == CURLE_OK) {
                long status = 0;
                curl_.curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
                response_.status = static_cast<int>(status);
                finish(nullptr);
            } else if (!refusal_.empty()) {
                finish(std::make_exception_ptr(fetch_error(refusal_kind_, refusal_)));
            } else {
                std::string what = error_buffer_[0] ? error_buffer_ : curl_.curl_easy_strerror(rc);
                const auto kind = rc == CURLE_OPERATION_TIMEDOUT ? fetch_error::kind::timeout
                                                                 : fetch_error::kind::transport;
                finish(std::make_exception_ptr(fetch_error(kind, what)));
            }
            return;
        }
    }

    void finish(std::exception_ptr error) {
        if (done_)
            return;
        done_ = true;
        curl_timer_.cancel();
        watchdog_.cancel();
        release_curl();
        if (!handler_ || !*handler_)
            return;
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected())
            slot.clear();
        // Held by pointer: the posted function object may be copied, the handler may not.
        auto handler = std::make_shared<done_handler>(std::move(*handler_));
        handler_.reset();
        auto response = std::make_shared<fetch_response>(std::move(response_));
        asio::post(ex_, [handler, error, response] { (*handler)(error, std::move(*response)); });
    }

    void release_curl() {
        if (multi_ && easy_)
            curl_.curl_multi_remove_handle(multi_, easy_);
        if (easy_)
            curl_.curl_easy_cleanup(easy_);
        easy_ = nullptr;
        if (multi_)
            curl_.curl_multi_cleanup(multi_);
        multi_ = nullptr;
        if (headers_)
            curl_.curl_slist_free_all(headers_);
        headers_ = nullptr;
        if (resolved_)
            curl_.curl_slist_free_all(resolved_);
        resolved_ = nullptr;
        boost::system::error_code ignored;
        for (auto& [fd, w] : sockets_) {
            w.descriptor->cancel(ignored);
            if (w.owned)
                w.descriptor->close(ignored);
            else
                w.descriptor->release();
        }
        sockets_.clear();
    }

    const curl_library& curl_;
    asio::any_io_executor ex_;
    fetch_request req_;
    std::string pinned_;
    asio::steady_timer curl_timer_;
    asio::steady_timer watchdog_;
    clock::time_point last_activity_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    curl_slist* resolved_ = nullptr; // pinned_, as curl holds it
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::map<curl_socket_t, watched> sockets_;
    std::uint64_t generations_ = 0;
    fetch_response response_;
    std::string refusal_; // why a callback of ours ended the transfer
    fetch_error::kind refusal_kind_ = fetch_error::kind::transport;
    std::optional<done_handler> handler_;
    bool done_ = false;
};

// The URL's host name looked up by the service's own lookup and handed to curl as resolved
// ("host:port:address,..."), so that curl starts no resolver thread of its own; "" for an IP
// literal or a URL that curl refuses by itself. A redirect is not followed to another host's
// name unless the request asks for redirects. Throws fetch_error as curl would fail the lookup.
asio::awaitable<std::string> pinned_host(const fetch_request& req) {
    auto url = boost::urls::parse_uri(req.url);
    if (!url || url->host_type() != boost::urls::host_type::name)
        co_return std::string();
    const std::string host = url->host();
    const bool tls = util::lower_ascii(url->scheme()) == "https";
    const bool named_port = url->has_port() && !url->port().empty(); // "host:" is the default
    const std::uint16_t port = named_port ? url->port_number() : (tls ? 443 : 80);
    if (port == 0)
        co_return std::string(); // no port it can name: curl refuses the URL itself
    auto found = co_await async::capture(lookup_host(host, port, req.idle_timeout));
    if (!found) {
        if (found.failure.cancelled())
            found.failure.rethrow();
        if (found.failure.code() == asio::error::timed_out)
            throw fetch_error(fetch_error::kind::timeout,
                              "Resolving timed out after " +
                                  std::to_string(req.idle_timeout.count()) + " milliseconds");
        throw fetch_error(fetch_error::kind::transport, "Could not resolve host: " + host);
    }
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < found.value->size(); ++i) {
        const auto address = (*found.value)[i].address();
        entry += (i ? "," : "") +
                 (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string());
    }
    co_return entry;
}

template <class Token> auto async_fetch(std::shared_ptr<transfer> t, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, fetch_response)>(
        [](auto handler, std::shared_ptr<transfer> t) { t->start(std::move(handler)); }, token,
        std::move(t));
}

} // namespace

asio::awaitable<fetch_response> get(fetch_request request) {
    request.method = "GET";
    co_return co_await send(std::move(request));
}

asio::awaitable<fetch_response> send(fetch_request request) {
    const curl_library* lib = co_await curl_for_request();
    auto ex = co_await asio::this_coro::executor;
    std::string pinned = co_await pinned_host(request);
    auto t = std::make_shared<transfer>(*lib, ex, std::move(request), std::move(pinned));
    co_return co_await async_fetch(std::move(t), asio::use_awaitable);
}

} // namespace qd::http
