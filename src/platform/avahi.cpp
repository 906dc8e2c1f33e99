#include <platform/avahi.hpp>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <platform/library.hpp>

namespace qd::platform::avahi {

namespace asio = boost::asio;

namespace {

std::string strip_dot(std::string s) {
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// The Avahi client library is opened with the first engine or responder rather than linked
// (platform/library.hpp); the common library comes with it.
#define QD_AVAHI_FUNCTIONS(X)                                                                      \
    X(avahi_address_snprint)                                                                       \
    X(avahi_client_errno)                                                                          \
    X(avahi_client_free)                                                                           \
    X(avahi_client_get_host_name_fqdn)                                                             \
    X(avahi_client_get_state)                                                                      \
    X(avahi_client_new)                                                                            \
    X(avahi_entry_group_add_address)                                                               \
    X(avahi_entry_group_add_service_strlst)                                                        \
    X(avahi_entry_group_commit)                                                                    \
    X(avahi_entry_group_free)                                                                      \
    X(avahi_entry_group_get_client)                                                                \
    X(avahi_entry_group_new)                                                                       \
    X(avahi_entry_group_reset)                                                                     \
    X(avahi_free)                                                                                  \
    X(avahi_service_browser_free)                                                                  \
    X(avahi_service_browser_new)                                                                   \
    X(avahi_service_resolver_free)                                                                 \
    X(avahi_service_resolver_new)                                                                  \
    X(avahi_strerror)                                                                              \
    X(avahi_string_list_add_pair)                                                                  \
    X(avahi_string_list_free)                                                                      \
    X(avahi_string_list_get_next)                                                                  \
    X(avahi_string_list_get_pair)                                                                  \
    X(avahi_threaded_poll_free)                                                                    \
    X(avahi_threaded_poll_get)                                                                     \
    X(avahi_threaded_poll_lock)                                                                    \
    X(avahi_threaded_poll_new)                                                                     \
    X(avahi_threaded_poll_start)                                                                   \
    X(avahi_threaded_poll_stop)                                                                    \
    X(avahi_threaded_poll_unlock)

struct avahi_library {
    QD_AVAHI_FUNCTIONS(QD_LIBRARY_FUNCTION)
    std::string failure;
};

// The table; every call but start_client's first goes to a library that start_client found
// usable, since nothing of Avahi's exists before that.
const avahi_library& av() {
    static const avahi_library lib = platform::open_library<avahi_library>(
        QD_AVAHI_CLIENT_SONAME,
        [](avahi_library& t, platform::library& lib) { QD_AVAHI_FUNCTIONS(QD_LIBRARY_FIND) });
    return lib;
}

// RAII over the threaded poll's lock, taken from threads other than the poll thread.
struct poll_lock {
    AvahiThreadedPoll* p;
    explicit poll_lock(AvahiThreadedPoll* poll) : p(poll) { av().avahi_threaded_poll_lock(p); }
    ~poll_lock() { av().avahi_threaded_poll_unlock(p); }
};

// Opens one client on a poll of its own and starts the poll thread; `Impl` keeps the poll and
// the client and undoes a partial start with shutdown(). A daemon that cannot be reached is an
// engine that fails to open.
template <class Impl> std::optional<error> start_client(Impl* i) {
    if (!av().failure.empty())
        return error{"AvahiError", av().failure};
    i->poll = av().avahi_threaded_poll_new();
    if (!i->poll)
        return error{"AvahiError", "cannot create the Avahi poll"};
    int err = 0;
    AvahiClient* c = av().avahi_client_new(av().avahi_threaded_poll_get(i->poll),
                                           AVAHI_CLIENT_NO_FAIL, &Impl::on_client, i, &err);
    if (!c) {
        i->shutdown();
        return error{err == AVAHI_ERR_NO_DAEMON ? "DaemonUnavailable" : "AvahiError",
                     av().avahi_strerror(err)};
    }
    i->client = c;
    auto state = av().avahi_client_get_state(c);
    if (state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE) {
        i->shutdown();
        return error{"DaemonUnavailable", "the Avahi daemon cannot be reached"};
    }
    if (av().avahi_threaded_poll_start(i->poll) < 0) {
        i->shutdown();
        return error{"AvahiError", "cannot start the Avahi poll thread"};
    }
    return std::nullopt;
}

} // namespace

std::pair<std::string, std::string> split_service_type(const std::string& service_type) {
    std::string t = strip_dot(service_type);
    // The type is its first two labels ("_http._tcp"); the rest is the domain.
    auto first = t.find('.');
    if (first == std::string::npos)
        return {t, ""};
    auto second = t.find('.', first + 1);
    if (second == std::string::npos)
        return {t, ""};
    return {t.substr(0, second), t.substr(second + 1)};
}

// ---- browsing ---------------------------------------------------------------------------

struct browser_engine::impl : std::enable_shared_from_this<browser_engine::impl> {
    asio::any_io_executor ex;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    bool closed = false; // loop thread only

    // Guarded by the poll lock (poll thread callbacks, loop thread calls).
    std::string browse_type;  // as the caller gave it
    std::string type, domain; // split
    bool want_browse = false;
    // One instance per (name, type, domain), with the interfaces that reported it.
    std::map<std::tuple<std::string, std::string, std::string>, std::set<int>> seen;

    callback cb; // loop thread only

    std::string full_name(const std::string& name, const std::string& t,
                          const std::string& d) const {
        return name + "." + t + "." + (d.empty() ? "local" : strip_dot(d)) + ".";
    }

    void deliver(std::string full, change c) {
        asio::post(ex, [w = weak_from_this(), full = std::move(full), c] {
            auto self = w.lock();
            if (!self || self->closed || !self->cb)
                return;
            self->cb(self->browse_type_copy, full, c);
        });
    }
    std::string browse_type_copy; // loop thread copy of browse_type

    void create_browser() {
        if (!want_browse || browser || !client ||
            av().avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING)
            return;
        browser = av().avahi_service_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
            domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0), &impl::on_browse, this);
    }

    void drop_browser() {
        if (browser)
            av().avahi_service_browser_free(browser);
        browser = nullptr;
        seen.clear();
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<impl*>(userdata);
        if (!self->client)
            self->client = c; // the first call comes from inside avahi_client_new
        if (state == AVAHI_CLIENT_S_RUNNING)
            self->create_browser();
        else if (state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE)
            self->drop_browser(); // recreated once the daemon is back
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol,
                          AvahiBrowserEvent event, const char* name, const char* type,
                          const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<impl*>(userdata);
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
            return;
        auto key = std::make_tuple(std::string(name), std::string(type),
                                   strip_dot(domain ? domain : "local"));
        auto full = self->full_name(name, type, std::get<2>(key));
        if (event == AVAHI_BROWSER_NEW) {
            auto& ifaces = self->seen[key];
            bool first = ifaces.empty();
            ifaces.insert(iface);
            if (first)
                self->deliver(full, change::added);
        } else {
            auto it = self->seen.find(key);
            if (it == self->seen.end())
                return;
            it->second.erase(iface);
            if (it->second.empty()) {
                self->seen.erase(it);
                self->deliver(full, change::removed);
            }
        }
    }

    void shutdown() {
        if (closed)
            return;
        closed = true;
        if (poll)
            av().avahi_threaded_poll_stop(poll);
        if (browser)
            av().avahi_service_browser_free(browser);
        browser = nullptr;
        if (client)
            av().avahi_client_free(client);
        client = nullptr;
        if (poll)
            av().avahi_threaded_poll_free(poll);
        poll = nullptr;
    }
};

boost::system::result<std::shared_ptr<browser_engine>, error>
browser_engine::open(asio::any_io_executor ex) {
    auto i = std::make_shared<impl>();
    i->ex = ex;
    if (auto failed = start_client(i.get()))
        return std::move(*failed);
    return std::shared_ptr<browser_engine>(new browser_engine(i));
}

browser_engine::~browser_engine() {
    close();
}

std::optional<error> browser_engine::browse(const std::string& service_type, callback cb) {
    if (impl_->closed)
        return error{"AvahiError", "the mDNS engine is closed"};
    impl_->cb = std::move(cb);
    impl_->browse_type_copy = service_type;
    poll_lock lk(impl_->poll);
    impl_->drop_browser();
    impl_->browse_type = service_type;
    std::tie(impl_->type, impl_->domain) = split_service_type(service_type);
    impl_->want_browse = true;
    impl_->create_browser();
    return std::nullopt;
}

void browser_engine::cancel_browse() noexcept {
    impl_->cb = nullptr;
    if (impl_->closed)
        return;
    poll_lock lk(impl_->poll);
    impl_->want_browse = false;
    impl_->drop_browser();
}

namespace {

// One resolve: the poll thread fills it in, the loop reads it once all answered or time ran out.
struct resolve_state {
    std::mutex mu;
    int pending = 0;
    bool found = false;
    resolved_service result;
    std::set<std::string> addr_seen;
    std::unique_ptr<asio::steady_timer> done; // loop side; cancelled when nothing is pending
    asio::any_io_executor ex;
};

struct resolver_ctx {
    std::shared_ptr<resolve_state> st;
    bool reported = false; // guarded by st->mu
};

void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char*, const char*, const char*, const char*, const AvahiAddress* a,
                 uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* ctx = static_cast<resolver_ctx*>(userdata);
    auto st = ctx->st;
    bool last = false;
    {
        std::lock_guard lk(st->mu);
        if (event == AVAHI_RESOLVER_FOUND) {
            if (!st->found) {
                st->found = true;
                st->result.port = port;
                for (AvahiStringList* l = txt; l; l = av().avahi_string_list_get_next(l)) {
                    char* key = nullptr;
                    char* value = nullptr;
                    size_t size = 0;
                    if (av().avahi_string_list_get_pair(l, &key, &value, &size) != 0)
                        continue;
                    std::optional<std::string> v;
                    if (value)
                        v = std::string(value, size);
                    st->result.txt.emplace_back(key, std::move(v));
                    av().avahi_free(key);
                    av().avahi_free(value);
                }
            }
            if (a && a->proto == AVAHI_PROTO_INET) {
                char buf[AVAHI_ADDRESS_STR_MAX];
                av().avahi_address_snprint(buf, sizeof buf, a);
                if (st->addr_seen.insert(buf).second)
                    st->result.addresses.push_back(buf);
            }
        }
        // Only each resolver's first answer counts; later updates are not waited for.
        if (!ctx->reported) {
            ctx->reported = true;
            --st->pending;
            last = st->pending == 0;
        }
    }
    if (last)
        asio::post(st->ex, [st] {
            if (st->done)
                st->done->cancel();
        });
}

} // namespace

asio::awaitable<std::optional<resolved_service>>
browser_engine::resolve(std::string service_type, std::string full_name,
                        std::chrono::milliseconds timeout) {
    auto self = impl_;
    if (self->closed)
        co_return std::nullopt;
    auto st = std::make_shared<resolve_state>();
    st->ex = co_await asio::this_coro::executor;
    st->done = std::make_unique<asio::steady_timer>(st->ex);
    st->done->expires_after(timeout);

    auto [type, domain] = split_service_type(service_type);
    // Built step by step: GCC 12 at -O3 warns wrongly about the chained concatenation.
    std::string suffix = ".";
    suffix += strip_dot(service_type);
    suffix += '.';
    std::string label = full_name;
    if (label.size() > suffix.size() &&
        label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0)
        label.resize(label.size() - suffix.size());
    std::vector<std::unique_ptr<resolver_ctx>> ctxs;
    std::vector<AvahiServiceResolver*> resolvers;
    {
        poll_lock lk(self->poll);
        std::set<int> ifaces;
        auto it = self->seen.find({label, type, domain.empty() ? "local" : domain});
        if (it != self->seen.end())
            ifaces = it->second;
        if (ifaces.empty())
            ifaces.insert(AVAHI_IF_UNSPEC);
        if (self->client && av().avahi_client_get_state(self->client) == AVAHI_CLIENT_S_RUNNING) {
            std::lock_guard slk(st->mu);
            for (int iface : ifaces) {
                auto ctx = std::make_unique<resolver_ctx>();
                ctx->st = st;
                auto* r = av().avahi_service_resolver_new(
                    self->client, iface, AVAHI_PROTO_INET, label.c_str(), type.c_str(),
                    domain.empty() ? nullptr : domain.c_str(), AVAHI_PROTO_INET,
                    AvahiLookupFlags(0), on_resolved, ctx.get());
                if (r) {
                    resolvers.push_back(r);
                    ctxs.push_back(std::move(ctx));
                    ++st->pending;
                }
            }
        }
    }
    bool wait = false;
    {
        std::lock_guard slk(st->mu);
        wait = st->pending > 0;
    }
    if (wait) {
        boost::system::error_code ec;
        co_await st->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!self->closed) {
        poll_lock lk(self->poll);
        for (auto* r : resolvers)
            av().avahi_service_resolver_free(r);
    }
    std::lock_guard slk(st->mu);
    if (!st->found)
        co_return std::nullopt;
    co_return st->result;
}

void browser_engine::close() noexcept {
    if (impl_)
        impl_->shutdown();
}

// ---- responder ----------------------------------------------------------------------------

struct responder::impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::optional<service_description> desc; // guarded by the poll lock

    std::mutex mu; // status between the poll thread and the waiting caller
    std::condition_variable cv;
    enum class status { pending, established, failed } st = status::pending;
    std::string fail_kind, fail_message;

    void set_status(status s, std::string kind = {}, std::string msg = {}) {
        std::lock_guard lk(mu);
        if (st == status::failed)
            return; // the first failure stays what the caller sees
        st = s;
        fail_kind = std::move(kind);
        fail_message = std::move(msg);
        cv.notify_all();
    }

    void fail_with(int err) {
        set_status(status::failed, err == AVAHI_ERR_COLLISION ? "NameCollision" : "AvahiError",
                   av().avahi_strerror(err));
    }

    void create_group() {
        if (!desc || group || !client ||
            av().avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING)
            return;
        group = av().avahi_entry_group_new(client, &impl::on_group, this);
        if (!group) {
            fail_with(av().avahi_client_errno(client));
            return;
        }
        const service_description& d = *desc;
        AvahiStringList* txt = nullptr;
        for (auto it = d.txt.rbegin(); it != d.txt.rend(); ++it)
            txt = av().avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
        std::string own = strip_dot(av().avahi_client_get_host_name_fqdn(client)
                                        ? av().avahi_client_get_host_name_fqdn(client)
                                        : "");
        std::string host = strip_dot(d.host);
        bool custom_host = !host.empty() && host != own;
        int rc = av().avahi_entry_group_add_service_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), d.name.c_str(),
            d.type.c_str(), nullptr, custom_host ? host.c_str() : nullptr,
            static_cast<uint16_t>(d.port), txt);
        av().avahi_string_list_free(txt);
        if (rc >= 0 && custom_host) {
            for (const auto& a4 : d.addresses) {
                AvahiAddress addr{};
                addr.proto = AVAHI_PROTO_INET;
                std::memcpy(&addr.data.ipv4.address, a4.data(), 4);
                rc = av().avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                        AVAHI_PUBLISH_NO_REVERSE, host.c_str(),
                                                        &addr);
                if (rc < 0)
                    break;
            }
        }
        if (rc >= 0)
            rc = av().avahi_entry_group_commit(group);
        if (rc < 0)
            fail_with(rc);
    }

    void drop_group() {
        if (group)
            av().avahi_entry_group_free(group);
        group = nullptr;
    }

    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<impl*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
            self->set_status(status::established);
        else if (state == AVAHI_ENTRY_GROUP_COLLISION)
            self->set_status(status::failed, "NameCollision",
                             "the instance name is already taken on the network");
        else if (state == AVAHI_ENTRY_GROUP_FAILURE)
            self->fail_with(av().avahi_client_errno(av().avahi_entry_group_get_client(g)));
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<impl*>(userdata);
        if (!self->client)
            self->client = c;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->create_group();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            if (self->group)
                av().avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
        case AVAHI_CLIENT_FAILURE:
            // The group dies with the daemon's connection; it is made again on S_RUNNING.
            self->drop_group();
            break;
        }
    }

    void shutdown() {
        if (poll)
            av().avahi_threaded_poll_stop(poll);
        drop_group();
        if (client)
            av().avahi_client_free(client);
        client = nullptr;
        if (poll)
            av().avahi_threaded_poll_free(poll);
        poll = nullptr;
    }
};

responder::responder() : impl_(std::make_unique<impl>()) {}

boost::system::result<std::unique_ptr<responder>, error> responder::open() {
    std::unique_ptr<responder> r(new responder());
    if (auto failed = start_client(r->impl_.get()))
        return std::move(*failed);
    return r;
}

responder::~responder() {
    close();
}

std::optional<error> responder::register_service(const service_description& d,
                                                 std::chrono::milliseconds limit) {
    if (!impl_->poll)
        return error{"AvahiError", "the responder is closed"};
    {
        std::lock_guard lk(impl_->mu);
        impl_->st = impl::status::pending;
    }
    {
        poll_lock lk(impl_->poll);
        impl_->drop_group();
        impl_->desc = d;
        impl_->create_group();
    }
    std::unique_lock lk(impl_->mu);
    if (!impl_->cv.wait_for(lk, limit, [&] { return impl_->st != impl::status::pending; }))
        return error{"Timeout", "the Avahi daemon did not confirm the registration in time"};
    if (impl_->st == impl::status::failed)
        return error{impl_->fail_kind, impl_->fail_message};
    return std::nullopt;
}

void responder::unregister() noexcept {
    if (!impl_->poll)
        return;
    poll_lock lk(impl_->poll);
    impl_->desc.reset();
    impl_->drop_group();
}

void responder::close() noexcept {
    if (impl_)
        impl_->shutdown();
}

} // namespace qd::platform::avahi
