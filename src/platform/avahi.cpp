/*
 * Browses, resolves and announces services over IPv4 through the Avahi client library. The browser
 * and the responder both build on client_core, which runs one Avahi client on a poll thread and
 * replaces that client after a failure. Avahi's callbacks arrive on the poll thread with its lock
 * held; calls from other threads take poll_lock before they touch Avahi objects. The browser posts
 * what it learns to the caller's executor, while the responder wakes a caller blocked on a
 * condition variable. Shutdown stops the thread first and frees the objects afterwards.
 */
#include <platform/avahi.hpp>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <pthread.h>
#include <sys/time.h>

#include <condition_variable>
#include <cstdint>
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

// Makes "local." and "local" equal, which the keys of the browser's instance map depend on.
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

// The table has one member for each name in the list, so a newly used Avahi function must be added
// there before it can be called through av().
struct avahi_library {
    QD_AVAHI_FUNCTIONS(QD_LIBRARY_FUNCTION)
    std::string failure;
};

// The table; every call but client_core::start's first goes to a library that start found
// usable, since nothing of Avahi's exists before that.
const avahi_library& av() {
    // The first call opens the library, and the static keeps the outcome for the whole process: a
    // failed opening is remembered too and not tried again.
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

using namespace std::chrono_literals;

// Avahi's timers take an absolute wall-clock time, not a delay. The microseconds carry into the
// seconds: 900000 now plus 1500 ms makes 2400000, so two seconds are added and 400000 remain.
timeval after_now(std::chrono::milliseconds delay) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    auto us = static_cast<long long>(tv.tv_usec) +
              std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
    tv.tv_sec += static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

} // namespace

namespace detail {

// One client on a poll of its own, made with AVAHI_CLIENT_NO_FAIL so that it waits for a daemon
// that is not there. A client that fails (the daemon left, or its bus) is of no further use: it
// is replaced on the poll thread, a second after the failure and then every few seconds while no
// new one can be made (no bus). The owner derives from it and hears every state of whichever
// client is current, on the poll thread with the poll lock held (or inside start(), before the
// thread runs); on FAILURE it frees what it made under that client.
struct client_core {
    // Null before start() and after shutdown_client(), which makes it the test for a closed
    // responder.
    AvahiThreadedPoll* poll = nullptr;
    // Null also between a failed replacement and the next attempt.
    AvahiClient* client = nullptr;
    // Bumped when a failed client is replaced: what was made under the old one went with it.
    std::uint64_t generation = 0;
    AvahiTimeout* naming = nullptr; // fires once, first thing on the poll thread
    AvahiTimeout* remake = nullptr; // armed by a failure
    // The text is not copied and must outlive the poll thread's first timer. Linux accepts at most
    // 15 characters for a thread name.
    const char* thread_name = "";

    // Destruction does not shut anything down. The owner must call shutdown_client() while its own
    // free_objects() can still be reached, which a base destructor could not do.
    virtual ~client_core() = default;
    virtual void on_client_state(AvahiClientState state) = 0;

    const AvahiPoll* api() const { return av().avahi_threaded_poll_get(poll); }
    // Answers false when there is no client, so callers need no null check of their own.
    bool running() const {
        return client && av().avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<client_core*>(userdata);
        self->client = c; // the first call comes from inside avahi_client_new
        // The failed client is not freed here, inside its own callback, but by the timer a second
        // later.
        if (state == AVAHI_CLIENT_FAILURE)
            self->arm_remake(1s);
        self->on_client_state(state);
    }

    // There is one timer, so arming it again moves its deadline instead of queueing a second
    // replacement.
    void arm_remake(std::chrono::milliseconds delay) {
        timeval tv = after_now(delay);
        api()->timeout_update(remake, &tv);
    }

    // The poll thread is the library's: this is the first thing it runs.
    static void on_naming(AvahiTimeout*, void* userdata) {
        ::pthread_setname_np(::pthread_self(), static_cast<client_core*>(userdata)->thread_name);
    }

    static void on_remake(AvahiTimeout*, void* userdata) {
        auto* self = static_cast<client_core*>(userdata);
        // Counted up before the old client is freed, because that call also frees the browsers,
        // resolvers and groups made under it. resolve() compares the number to learn whether its
        // handles still exist.
        ++self->generation;
        if (self->client)
            av().avahi_client_free(self->client);
        self->client = nullptr;
        int err = 0;
        AvahiClient* c = av().avahi_client_new(self->api(), AVAHI_CLIENT_NO_FAIL,
                                               &client_core::on_client, self, &err);
        // On success this repeats what on_client() stored during the call; on failure it clears a
        // pointer that on_client() may have left.
        self->client = c;
        if (!c)
            self->arm_remake(5s);
    }

    // Opens the client and starts the poll thread. A client that cannot be made (no bus) is an
    // error; so is one left waiting for the daemon unless `wait_for_daemon`.
    std::optional<error> start(const char* name, bool wait_for_daemon) {
        if (!av().failure.empty())
            return error{"AvahiError", av().failure};
        thread_name = name;
        poll = av().avahi_threaded_poll_new();
        if (!poll)
            return error{"AvahiError", "cannot create the Avahi poll"};
        // Both timers are made before the client, since a failure reported from inside
        // avahi_client_new already arms the second one.
        timeval now = after_now(0ms);
        naming = api()->timeout_new(api(), &now, &client_core::on_naming, this);
        // No time is given, so this timer stays disarmed until arm_remake() sets one.
        remake = api()->timeout_new(api(), nullptr, &client_core::on_remake, this);
        if (!naming || !remake) {
            shutdown_client();
            return error{"AvahiError", "cannot create the Avahi poll's timers"};
        }
        int err = 0;
        client =
            av().avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &client_core::on_client, this, &err);
        if (!client) {
            shutdown_client();
            return error{err == AVAHI_ERR_NO_DAEMON ? DAEMON_UNAVAILABLE : "AvahiError",
                         av().avahi_strerror(err)};
        }
        // The poll thread does not run yet, so the state can be read without the lock.
        auto state = av().avahi_client_get_state(client);
        if (!wait_for_daemon &&
            (state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE)) {
            shutdown_client();
            return error{DAEMON_UNAVAILABLE, "the Avahi daemon cannot be reached"};
        }
        // Started last: up to here the callbacks came from calls made on this thread.
        if (av().avahi_threaded_poll_start(poll) < 0) {
            shutdown_client();
            return error{"AvahiError", "cannot start the Avahi poll thread"};
        }
        return std::nullopt;
    }

    // Stops the poll thread, then frees the client (with whatever was made under it), the timers
    // and the poll. The owner frees its own objects in between (free_objects).
    void shutdown_client() {
        // Covers a second shutdown as well as a start that failed before the poll was made.
        if (!poll)
            return;
        // No callback runs once this returns, so the rest is freed without taking the lock.
        av().avahi_threaded_poll_stop(poll);
        // Must come before the client is freed: that would free the owner's objects as well and
        // leave free_objects() with dangling pointers.
        free_objects();
        if (client)
            av().avahi_client_free(client);
        client = nullptr;
        if (naming)
            api()->timeout_free(naming);
        naming = nullptr;
        if (remake)
            api()->timeout_free(remake);
        remake = nullptr;
        // The timers belong to this poll, so it goes after them.
        av().avahi_threaded_poll_free(poll);
        poll = nullptr;
    }
    // Called with the poll thread stopped and the client not yet freed.
    virtual void free_objects() {}
};

} // namespace detail

// "_http._tcp.local." gives "_http._tcp" and "local"; "_http._tcp" gives an empty domain, which
// the callers pass to Avahi as null for its default.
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

struct browser_engine::impl : detail::client_core,
                              std::enable_shared_from_this<browser_engine::impl> {
    asio::any_io_executor ex;
    // At most one exists at a time; create_browser() relies on null meaning that none does.
    AvahiServiceBrowser* browser = nullptr;
    bool closed = false;     // loop thread only
    state_callback on_state; // loop thread only

    // Guarded by the poll lock (poll thread callbacks, loop thread calls).
    std::string browse_type;  // as the caller gave it
    std::string type, domain; // split
    // Stays set when the browser is lost with the daemon, and so lets the next running state make
    // it again.
    bool want_browse = false;
    // One instance per (name, type, domain), with the interfaces that reported it.
    std::map<std::tuple<std::string, std::string, std::string>, std::set<int>> seen;

    callback cb; // loop thread only

    // "Hall", "_http._tcp" and "local" become "Hall._http._tcp.local.", the form resolve() takes
    // apart again.
    std::string full_name(const std::string& name, const std::string& t,
                          const std::string& d) const {
        return name + "." + t + "." + (d.empty() ? "local" : strip_dot(d)) + ".";
    }

    // Called on the poll thread. The callback is looked up when the posted handler runs on the
    // loop, so events still queued at cancel_browse() or shutdown() are dropped. The weak pointer
    // keeps a queued event from prolonging the engine's life.
    void deliver(std::string full, change c) {
        asio::post(ex, [w = weak_from_this(), full = std::move(full), c] {
            auto self = w.lock();
            if (!self || self->closed || !self->cb)
                return;
            self->cb(self->browse_type_copy, full, c);
        });
    }
    std::string browse_type_copy; // loop thread copy of browse_type

    // Called both by browse() and on the running state, because either the wish or the daemon may
    // come first; whichever call finds both present makes the browser.
    void create_browser() {
        if (!want_browse || browser || !running())
            return;
        // Browsing covers every interface, so one instance can be reported several times; the
        // interface sets in seen merge those reports.
        browser = av().avahi_service_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
            domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0), &impl::on_browse, this);
    }

    // Forgetting the instances along with the browser means that a new browser reports those still
    // present as added once more, with no removal in between. Receivers must accept that
    // repetition.
    void drop_browser() {
        if (browser)
            av().avahi_service_browser_free(browser);
        browser = nullptr;
        seen.clear();
    }

    // Posted for the same reason as deliver(): on_state and closed belong to the loop thread.
    void report(daemon_state state) {
        asio::post(ex, [w = weak_from_this(), state] {
            auto self = w.lock();
            if (!self || self->closed || !self->on_state)
                return;
            self->on_state(state);
        });
    }

    void on_client_state(AvahiClientState state) override {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            create_browser();
            report(daemon_state::running);
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The connection to the daemon still stands, so the browser and its instances are
            // kept.
            report(daemon_state::restarting);
            break;
        case AVAHI_CLIENT_CONNECTING:
        case AVAHI_CLIENT_FAILURE:
            // Made again once the daemon is back; what it had found is not reported gone.
            drop_browser();
            report(daemon_state::lost);
            break;
        }
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol,
                          AvahiBrowserEvent event, const char* name, const char* type,
                          const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<impl*>(userdata);
        // The other browser events describe no instance and come without a name, so they must
        // leave before strings are built from the pointers.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
            return;
        // The domain is stored without its final dot because resolve() searches with one written
        // that way.
        auto key = std::make_tuple(std::string(name), std::string(type),
                                   strip_dot(domain ? domain : "local"));
        auto full = self->full_name(name, type, std::get<2>(key));
        if (event == AVAHI_BROWSER_NEW) {
            // With an instance on interfaces 2 and 3, the first report delivers added and the
            // second just extends the set. Losing 2 leaves {3} and says nothing; losing 3 empties
            // the set and delivers removed.
            auto& ifaces = self->seen[key];
            bool first = ifaces.empty();
            ifaces.insert(iface);
            if (first)
                self->deliver(full, change::added);
        } else {
            auto it = self->seen.find(key);
            // A removal for an instance not on record is ignored, so removed follows an added from
            // the same browser.
            if (it == self->seen.end())
                return;
            it->second.erase(iface);
            if (it->second.empty()) {
                self->seen.erase(it);
                self->deliver(full, change::removed);
            }
        }
    }

    void free_objects() override {
        if (browser)
            av().avahi_service_browser_free(browser);
        browser = nullptr;
    }

    void shutdown() {
        if (closed)
            return;
        // Set before the teardown, so that handlers still queued return early and later calls do
        // not lock a poll that is gone.
        closed = true;
        shutdown_client();
    }
};

boost::system::result<std::shared_ptr<browser_engine>, error>
browser_engine::open(asio::any_io_executor ex, state_callback on_state) {
    // The object must be owned by a shared_ptr before start(), because states reported from inside
    // it call weak_from_this().
    auto i = std::make_shared<impl>();
    i->ex = ex;
    i->on_state = std::move(on_state);
    // Opening fails if the daemon is absent now; one that leaves later is waited for by the
    // client's replacement.
    if (auto failed = i->start("avahi-browse", false)) {
        i->closed = true;
        return std::move(*failed);
    }
    return std::shared_ptr<browser_engine>(new browser_engine(i));
}

browser_engine::~browser_engine() {
    close();
}

std::optional<error> browser_engine::browse(const std::string& service_type, callback cb) {
    if (impl_->closed)
        return error{"AvahiError", "the mDNS engine is closed"};
    // These two belong to the loop thread and need no lock, unlike the members below.
    impl_->cb = std::move(cb);
    impl_->browse_type_copy = service_type;
    // Keeps the poll thread out while the old browser, the type and the wish are exchanged, so no
    // callback sees half of the change.
    poll_lock lk(impl_->poll);
    impl_->drop_browser();
    impl_->browse_type = service_type;
    std::tie(impl_->type, impl_->domain) = split_service_type(service_type);
    impl_->want_browse = true;
    // Makes nothing while the daemon is not running; the next running state does it then, and
    // browse() reports no error for that.
    impl_->create_browser();
    return std::nullopt;
}

void browser_engine::cancel_browse() noexcept {
    // Cleared first, so that events already posted find no callback.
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
    // Counts the resolvers that have not answered; a resolver is taken off once, through its
    // reported flag.
    int pending = 0;
    bool found = false;
    resolved_service result;
    // Several interfaces can yield the same address. The set filters repeats while the result
    // keeps the order of arrival.
    std::set<std::string> addr_seen;
    std::unique_ptr<asio::steady_timer> done; // loop side; cancelled when nothing is pending
    // The executor of the waiting coroutine, where the timer must be cancelled.
    asio::any_io_executor ex;
};

// Avahi holds a raw pointer to this as its user data, so resolve() keeps it until the resolver has
// been freed.
struct resolver_ctx {
    std::shared_ptr<resolve_state> st;
    bool reported = false; // guarded by st->mu
};

// Runs on the poll thread, possibly several times for one resolver. A failure counts as an answer
// too, so a resolver that finds nothing does not hold the caller until the time-out.
void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char*, const char*, const char*, const char*, const AvahiAddress* a,
                 uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* ctx = static_cast<resolver_ctx*>(userdata);
    auto st = ctx->st;
    bool last = false;
    {
        std::lock_guard lk(st->mu);
        if (event == AVAHI_RESOLVER_FOUND) {
            // The port and the TXT pairs come from the first answer found; later answers add just
            // addresses.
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
                    // An entry without "=" has no value, which is kept apart from an empty one.
                    // The explicit size preserves zero bytes inside a value.
                    if (value)
                        v = std::string(value, size);
                    st->result.txt.emplace_back(key, std::move(v));
                    // Both strings were allocated by Avahi and have to go back through its own
                    // free function.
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
    // The timer is not touched from this thread; the cancellation is posted to the loop instead.
    // The captured state keeps the timer alive even if resolve() has already returned after a
    // time-out.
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
    // A share of its own keeps the implementation alive if the engine is closed or destroyed
    // during the wait.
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
    // "Hall._http._tcp.local." with type "_http._tcp.local." leaves "Hall". A name with another
    // ending is used whole.
    std::string label = full_name;
    if (label.size() > suffix.size() &&
        label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0)
        label.resize(label.size() - suffix.size());
    std::vector<std::unique_ptr<resolver_ctx>> ctxs;
    std::vector<AvahiServiceResolver*> resolvers;
    std::uint64_t generation = 0;
    {
        poll_lock lk(self->poll);
        // Read under the same lock that covers making the resolvers, so the number belongs to the
        // client they are made under.
        generation = self->generation;
        std::set<int> ifaces;
        // Asks on the interfaces that reported the instance; one that was not seen by browsing is
        // asked for on any interface.
        auto it = self->seen.find({label, type, domain.empty() ? "local" : domain});
        if (it != self->seen.end())
            ifaces = it->second;
        if (ifaces.empty())
            ifaces.insert(AVAHI_IF_UNSPEC);
        // Without a running client nothing becomes pending, and the call returns empty without
        // waiting.
        if (self->running()) {
            // The poll lock comes first and this mutex second, the same order as in on_resolved();
            // reversing it could deadlock.
            std::lock_guard slk(st->mu);
            for (int iface : ifaces) {
                auto ctx = std::make_unique<resolver_ctx>();
                ctx->st = st;
                auto* r = av().avahi_service_resolver_new(
                    self->client, iface, AVAHI_PROTO_INET, label.c_str(), type.c_str(),
                    domain.empty() ? nullptr : domain.c_str(), AVAHI_PROTO_INET,
                    AvahiLookupFlags(0), on_resolved, ctx.get());
                // A resolver that could not be made is left out of the count, since no answer
                // would come for it.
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
        // An answer between this check and the wait is not lost: its cancellation is posted to the
        // loop, which is busy here until the wait has begun.
        wait = st->pending > 0;
    }
    if (wait) {
        boost::system::error_code ec;
        // The error code is not examined. Expiry and cancellation both lead to the same look at
        // what was found, so a time-out still returns a partial answer.
        co_await st->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // After a shutdown the resolvers are gone with the client, and there is no poll left to lock.
    if (!self->closed) {
        poll_lock lk(self->poll);
        // Those of a client that failed meanwhile were freed with it.
        if (generation == self->generation)
            for (auto* r : resolvers)
                av().avahi_service_resolver_free(r);
    }
    std::lock_guard slk(st->mu);
    // Being found is what counts: a result may carry a port and TXT pairs but no address.
    if (!st->found)
        co_return std::nullopt;
    co_return st->result;
}

void browser_engine::close() noexcept {
    if (impl_)
        impl_->shutdown();
}

// ---- responder ----------------------------------------------------------------------------

struct responder::impl : detail::client_core {
    AvahiEntryGroup* group = nullptr; // guarded by the poll lock
    std::string group_name;           // the group's instance, for a collision's text (same lock)
    state_callback on_state;          // called on the poll thread

    std::mutex mu; // status between the poll thread and the waiting caller
    std::condition_variable cv;
    // A failed status is left only when register_service() sets it back to pending.
    enum class status { pending, established, failed } st = status::pending;
    std::string fail_kind, fail_message;

    // Reached from the poll thread's callbacks and, through create_group(), from the registering
    // thread itself. In both cases the result is read by the wait in register_service().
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

    // A registration waiting for its confirmation ends: the daemon will not give it now.
    void fail_unavailable() {
        set_status(status::failed, DAEMON_UNAVAILABLE, av().avahi_strerror(AVAHI_ERR_NO_DAEMON));
    }

    // Needs the poll lock, a running client and no existing group. Errors are not returned but
    // stored as the status, where register_service() picks them up.
    void create_group(const service_description& d) {
        group_name = d.name;
        group = av().avahi_entry_group_new(client, &impl::on_group, this);
        if (!group) {
            fail_with(av().avahi_client_errno(client));
            return;
        }
        AvahiStringList* txt = nullptr;
        // Avahi puts a new pair in front of the list, so walking backwards keeps the given order:
        // for a then b, b is added first and a lands before it.
        for (auto it = d.txt.rbegin(); it != d.txt.rend(); ++it)
            txt = av().avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
        std::string own = strip_dot(av().avahi_client_get_host_name_fqdn(client)
                                        ? av().avahi_client_get_host_name_fqdn(client)
                                        : "");
        std::string host = strip_dot(d.host);
        // With no host, or the daemon's own, Avahi is given null and uses its own name and address
        // records. Another host name needs address records, which are added below.
        bool custom_host = !host.empty() && host != own;
        int rc = av().avahi_entry_group_add_service_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), d.name.c_str(),
            d.type.c_str(), nullptr, custom_host ? host.c_str() : nullptr,
            static_cast<uint16_t>(d.port), txt);
        // The list is no longer needed after the call, whether that succeeded or not.
        av().avahi_string_list_free(txt);
        if (rc >= 0 && custom_host) {
            for (const auto& a4 : d.addresses) {
                AvahiAddress addr{};
                addr.proto = AVAHI_PROTO_INET;
                // The four bytes are copied unchanged; Avahi takes them in network byte order.
                std::memcpy(&addr.data.ipv4.address, a4.data(), 4);
                // The reverse record is left out because the same address can already have one
                // under the daemon's own host name, and the two would collide.
                rc = av().avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                        AVAHI_PUBLISH_NO_REVERSE, host.c_str(),
                                                        &addr);
                // The negative result also keeps the commit below from running on an incomplete
                // group.
                if (rc < 0)
                    break;
            }
        }
        // Nothing is announced before the commit. Its success means that the daemon accepted the
        // request; the confirmation follows in on_group().
        if (rc >= 0)
            rc = av().avahi_entry_group_commit(group);
        if (rc == AVAHI_ERR_COLLISION)
            set_status(status::failed, "NameCollision", collision_text(d.name));
        else if (rc < 0)
            fail_with(rc);
    }

    static std::string collision_text(const std::string& name) {
        return "the instance name '" + name + "' is already taken on the network";
    }

    // Freeing the group withdraws its records. Clearing the pointer makes a repeated call
    // harmless.
    void drop_group() {
        if (group)
            av().avahi_entry_group_free(group);
        group = nullptr;
    }

    // The states in which the registration is still under way are passed over, so the caller keeps
    // waiting.
    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<impl*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
            self->set_status(status::established);
        else if (state == AVAHI_ENTRY_GROUP_COLLISION)
            self->set_status(status::failed, "NameCollision", collision_text(self->group_name));
        else if (state == AVAHI_ENTRY_GROUP_FAILURE)
            self->fail_with(av().avahi_client_errno(av().avahi_entry_group_get_client(g)));
    }

    // Unlike the browser's, this callback is not posted. It must not call register_service(),
    // which takes the poll lock and waits for news from this very thread.
    void report(daemon_state state) {
        if (on_state)
            on_state(state);
    }

    void on_client_state(AvahiClientState state) override {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            report(daemon_state::running);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon withdrew every record while it settles its own host name; the owner
            // registers again once it runs.
            drop_group();
            fail_unavailable();
            report(daemon_state::restarting);
            break;
        case AVAHI_CLIENT_CONNECTING:
        case AVAHI_CLIENT_FAILURE:
            // The group died with the daemon's connection.
            drop_group();
            fail_unavailable();
            report(daemon_state::lost);
            break;
        }
    }

    void free_objects() override { drop_group(); }
};

responder::responder() : impl_(std::make_unique<impl>()) {}

boost::system::result<std::unique_ptr<responder>, error> responder::open(state_callback on_state) {
    std::unique_ptr<responder> r(new responder());
    // Set before start(), because the first states can be reported from inside it.
    r->impl_->on_state = std::move(on_state);
    // A daemon that is absent now is no error here: the client waits, and the owner hears through
    // on_state when it runs.
    if (auto failed = r->impl_->start("avahi-announce", true))
        return std::move(*failed);
    return r;
}

responder::~responder() {
    close();
}

// Blocks the calling thread for up to the limit. The previous registration is withdrawn first and
// does not come back if the new one fails.
std::optional<error> responder::register_service(const service_description& d,
                                                 std::chrono::milliseconds limit) {
    if (!impl_->poll)
        return error{"AvahiError", "the responder is closed"};
    {
        std::lock_guard lk(impl_->mu);
        // Reset before the group is made, so a quick confirmation is not overwritten. It also
        // clears a failure noted while no one was registering.
        impl_->st = impl::status::pending;
    }
    {
        poll_lock lk(impl_->poll);
        impl_->drop_group();
        if (!impl_->running())
            return error{DAEMON_UNAVAILABLE, av().avahi_strerror(AVAHI_ERR_NO_DAEMON)};
        impl_->create_group(d);
    }
    // The poll lock has been released by now; holding it during the wait would keep the poll
    // thread from delivering the confirmation.
    std::unique_lock lk(impl_->mu);
    // A time-out leaves the group in place; unregister(), close() or the next registration
    // withdraws it.
    if (!impl_->cv.wait_for(lk, limit, [&] { return impl_->st != impl::status::pending; }))
        return error{"Timeout", "the Avahi daemon did not confirm the registration in time"};
    if (impl_->st == impl::status::failed)
        return error{impl_->fail_kind, impl_->fail_message};
    return std::nullopt;
}

// The client and its thread keep running, so another registration can follow.
void responder::unregister() noexcept {
    if (!impl_->poll)
        return;
    poll_lock lk(impl_->poll);
    impl_->drop_group();
}

// May be called repeatedly, as the destructor does after an explicit close: the shutdown returns
// at once when the poll is gone.
void responder::close() noexcept {
    if (impl_)
        impl_->shutdown_client();
}

} // namespace qd::platform::avahi
