#include <platform/dbus.hpp>

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <platform/library.hpp>

namespace qd::platform::dbus {

namespace asio = boost::asio;

namespace {

constexpr const char* DAEMON = "org.freedesktop.DBus";
constexpr const char* DAEMON_PATH = "/org/freedesktop/DBus";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";

// ---- the library: sd-bus of libsystemd, opened with the first connection ----

#define QD_SD_BUS_FUNCTIONS(X)                                                                     \
    X(sd_bus_open_system)                                                                          \
    X(sd_bus_new)                                                                                  \
    X(sd_bus_set_address)                                                                          \
    X(sd_bus_set_bus_client)                                                                       \
    X(sd_bus_start)                                                                                \
    X(sd_bus_flush_close_unref)                                                                    \
    X(sd_bus_set_method_call_timeout)                                                              \
    X(sd_bus_get_fd)                                                                               \
    X(sd_bus_get_events)                                                                           \
    X(sd_bus_get_timeout)                                                                          \
    X(sd_bus_process)                                                                              \
    X(sd_bus_add_match)                                                                            \
    X(sd_bus_slot_unref)                                                                           \
    X(sd_bus_call)                                                                                 \
    X(sd_bus_call_async)                                                                           \
    X(sd_bus_error_free)                                                                           \
    X(sd_bus_message_new_method_call)                                                              \
    X(sd_bus_message_append_basic)                                                                 \
    X(sd_bus_message_ref)                                                                          \
    X(sd_bus_message_unref)                                                                        \
    X(sd_bus_message_get_error)                                                                    \
    X(sd_bus_message_get_sender)                                                                   \
    X(sd_bus_message_read_basic)                                                                   \
    X(sd_bus_message_peek_type)                                                                    \
    X(sd_bus_message_enter_container)                                                              \
    X(sd_bus_message_exit_container)                                                               \
    X(sd_bus_message_skip)

struct sd_bus_library {
    QD_SD_BUS_FUNCTIONS(QD_LIBRARY_FUNCTION)
    std::string failure;
};

// libsystemd is opened with the first connection rather than linked (platform/library.hpp):
// with the compression and crypto libraries it needs it would be loaded at every start, and
// only the Bluetooth receiver talks to the bus.
const sd_bus_library& sd() {
    static const sd_bus_library lib = platform::open_library<sd_bus_library>(
        QD_LIBSYSTEMD_SONAME,
        [](sd_bus_library& t, platform::library& lib) { QD_SD_BUS_FUNCTIONS(QD_LIBRARY_FIND) });
    return lib;
}

std::string errno_text(int r) {
    return std::strerror(r < 0 ? -r : r);
}

std::uint64_t usec(std::chrono::milliseconds ms) {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(ms).count());
}

// A counted reference to a message of the library.
using message_ptr = std::shared_ptr<sd_bus_message>;

message_ptr adopt(sd_bus_message* m) {
    return message_ptr(m, [](sd_bus_message* x) {
        if (x)
            sd().sd_bus_message_unref(x);
    });
}

// The sender of a message; "" when it names none.
std::string sender_of(sd_bus_message* m) {
    const char* s = sd().sd_bus_message_get_sender(m);
    return s ? s : "";
}

// ---- values: D-Bus types to JSON, by signature ----

[[noreturn]] void unreadable(std::string_view type, int r) {
    throw error("org.freedesktop.DBus.Error.InvalidSignature",
                "cannot read a value of type " + std::string(type) + ": " + errno_text(r));
}

// Whether a complete type is read here: the basic types but file descriptors, arrays of them
// (but of booleans and signatures) and variants, and the dictionaries a{sv}, a{ss}, a{sa{sv}}.
// Structures, deeper containers and the rest are not.
bool is_read_basic(char c) {
    return std::string_view("sogbynqiuxtdv").find(c) != std::string_view::npos;
}
bool is_read_element(char c) {
    return std::string_view("soynqiuxtdv").find(c) != std::string_view::npos;
}
bool is_read(std::string_view sig) {
    return (sig.size() == 1 && is_read_basic(sig[0])) ||
           (sig.size() == 2 && sig[0] == 'a' && is_read_element(sig[1])) || sig == "a{sv}" ||
           sig == "a{ss}" || sig == "a{sa{sv}}";
}

json read_value(sd_bus_message* m, std::string_view sig);

// One basic value; at the end of the message (or container) the type's zero.
json read_basic(sd_bus_message* m, char c) {
    const char type[2] = {c, 0};
    auto read = [&](auto zero) -> json {
        auto x = zero;
        const int r = sd().sd_bus_message_read_basic(m, c, &x);
        if (r < 0)
            unreadable(type, r);
        return r == 0 ? json(zero) : json(x);
    };
    switch (c) {
    case 's':
    case 'o':
    case 'g': {
        const char* x = nullptr;
        const int r = sd().sd_bus_message_read_basic(m, c, &x);
        if (r < 0)
            unreadable(type, r);
        return json(std::string(r > 0 && x ? x : ""));
    }
    case 'b': {
        int x = 0; // the library reads a boolean as an int
        const int r = sd().sd_bus_message_read_basic(m, c, &x);
        if (r < 0)
            unreadable(type, r);
        return json(r > 0 && x != 0);
    }
    case 'y':
        return read(std::uint8_t{0});
    case 'n':
        return read(std::int16_t{0});
    case 'q':
        return read(std::uint16_t{0});
    case 'i':
        return read(std::int32_t{0});
    case 'u':
        return read(std::uint32_t{0});
    case 'x':
        return read(std::int64_t{0});
    case 't':
        return read(std::uint64_t{0});
    case 'd':
        return read(0.0);
    default:
        unreadable(type, -EINVAL);
    }
}

// Enters a container; false at the end of the message (or of the enclosing container).
bool enter(sd_bus_message* m, char type, const char* contents) {
    const int r = sd().sd_bus_message_enter_container(m, type, contents);
    if (r < 0)
        unreadable(std::string(1, type) + contents, r);
    return r > 0;
}

void leave(sd_bus_message* m, std::string_view what) {
    const int r = sd().sd_bus_message_exit_container(m);
    if (r < 0)
        unreadable(what, r);
}

// A variant's content, or null when it is of a type not read here (or the message has ended).
json read_variant(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    const int r = sd().sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0)
        unreadable("v", r);
    if (r == 0)
        return json(nullptr);
    if (type != 'v' || !contents)
        unreadable("v", -ENXIO);
    const std::string inner = contents;
    if (!enter(m, 'v', inner.c_str()))
        return json(nullptr);
    json out(nullptr);
    if (is_read(inner)) {
        out = read_value(m, inner);
    } else {
        const int s = sd().sd_bus_message_skip(m, inner.c_str());
        if (s < 0)
            unreadable(inner, s);
    }
    leave(m, "v");
    return out;
}

// A dictionary of text keys; the keys in their sorted order, the first of a repeated key kept.
json read_dict(sd_bus_message* m, std::string_view value_sig) {
    const std::string entry = "{s" + std::string(value_sig) + "}";
    const std::string pair = entry.substr(1, entry.size() - 2);
    std::map<std::string, json> items;
    if (enter(m, 'a', entry.c_str())) {
        while (enter(m, 'e', pair.c_str())) {
            json key = read_basic(m, 's');
            json value = read_value(m, value_sig);
            items.emplace(key.get<std::string>(), std::move(value));
            leave(m, entry);
        }
        leave(m, "a" + entry);
    }
    json out = json::object();
    for (auto& [k, v] : items)
        out[k] = std::move(v);
    return out;
}

json read_value(sd_bus_message* m, std::string_view sig) {
    if (sig.size() == 1)
        return sig[0] == 'v' ? read_variant(m) : read_basic(m, sig[0]);
    if (sig.size() == 2 && sig[0] == 'a') {
        const char element[2] = {sig[1], 0};
        json out = json::array();
        if (enter(m, 'a', element)) {
            while (true) {
                char type = 0;
                const int r = sd().sd_bus_message_peek_type(m, &type, nullptr);
                if (r < 0)
                    unreadable(sig, r);
                if (r == 0)
                    break;
                out.push_back(read_value(m, std::string_view(element, 1)));
            }
            leave(m, sig);
        }
        return out;
    }
    if (sig == "a{sv}")
        return read_dict(m, "v");
    if (sig == "a{ss}")
        return read_dict(m, "s");
    if (sig == "a{sa{sv}}")
        return read_dict(m, "a{sv}");
    throw error("org.freedesktop.DBus.Error.InvalidSignature",
                "argument type " + std::string(sig) + " is not read");
}

// One argument of a signal by its documented type.
json read_arg(sd_bus_message* m, const std::string& sig) {
    if (!is_read(sig))
        throw error("org.freedesktop.DBus.Error.InvalidSignature",
                    "argument type " + sig + " is not read");
    return read_value(m, sig);
}

// The error a reply carries, or nullptr.
std::exception_ptr reply_error(sd_bus_message* m) {
    const sd_bus_error* e = sd().sd_bus_message_get_error(m);
    if (!e)
        return nullptr;
    return std::make_exception_ptr(error(e->name ? e->name : "org.freedesktop.DBus.Error.Failed",
                                         e->message ? e->message : ""));
}

} // namespace

// ---- registrations ----

// Members of the connection's types, so not in an unnamed namespace.
namespace detail {

// A registration of the library (a match rule, a pending call): released with its owner.
struct bus_slot {
    sd_bus_slot* s = nullptr;
    bus_slot() = default;
    explicit bus_slot(sd_bus_slot* x) : s(x) {}
    bus_slot(bus_slot&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
    bus_slot& operator=(bus_slot&& o) noexcept {
        if (this != &o) {
            reset();
            s = std::exchange(o.s, nullptr);
        }
        return *this;
    }
    ~bus_slot() { reset(); }
    void reset() {
        if (s)
            sd().sd_bus_slot_unref(std::exchange(s, nullptr));
    }
};

// A match rule with its callback, which runs inside the library's dispatch and must not throw.
struct match {
    using callback = std::function<void(sd_bus_message*)>;
    std::unique_ptr<callback> target; // the library's user data: kept at one address
    bus_slot registration;

    match() = default;
    match(match&&) noexcept = default;
    match& operator=(match&& o) noexcept {
        if (this != &o) {
            reset();
            registration = std::move(o.registration);
            target = std::move(o.target);
        }
        return *this;
    }
    ~match() { reset(); }
    // The registration goes first: the callback is never called without its target.
    void reset() {
        registration.reset();
        target.reset();
    }

    static int on_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
        (*static_cast<callback*>(userdata))(m);
        return 0;
    }
};

} // namespace detail

using detail::bus_slot;
using detail::match;

namespace {

// Adds the rule with the bus daemon (a blocking call, the bus's own time-out); throws error.
match add_match(sd_bus* bus, const std::string& rule, match::callback cb) {
    match out;
    out.target = std::make_unique<match::callback>(std::move(cb));
    sd_bus_slot* s = nullptr;
    const int r =
        sd().sd_bus_add_match(bus, &s, rule.c_str(), &match::on_message, out.target.get());
    if (r < 0)
        throw error("org.freedesktop.DBus.Error.Failed",
                    "Failed to add a match rule: " + errno_text(r));
    out.registration = bus_slot(s);
    return out;
}

} // namespace

// ---- the connection ----

struct call_op;

struct subscription::state {
    std::weak_ptr<connection::impl> owner;
    std::string service;
    std::vector<std::string> arg_types;
    signal_handler handler;
    match rule;
    bool active = true;
};

struct connection::impl : std::enable_shared_from_this<impl> {
    impl(asio::any_io_executor e, options o) : ex(e), opts(std::move(o)), fd(e), timer(e) {}
    ~impl() { close_bus(); }

    asio::any_io_executor ex;
    options opts;
    sd_bus* bus = nullptr;
    asio::posix::stream_descriptor fd;
    asio::steady_timer timer;
    bool open = false;
    bool reading = false, writing = false, pump_posted = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::set<std::shared_ptr<call_op>> calls;
    std::vector<std::weak_ptr<subscription::state>> subs;
    // Current unique-name owner of each well-known name that signals are taken from.
    struct owner_watch {
        std::string owner;
        match changes;
    };
    std::map<std::string, owner_watch> owners;

    void schedule_pump();
    void pump();
    void arm();
    void lose(const std::string& why);
    void release_all(const error& why);
    void close_bus() {
        if (bus)
            sd().sd_bus_flush_close_unref(std::exchange(bus, nullptr));
    }
    const std::string& owner_of(const std::string& service);
    void on_signal(const std::shared_ptr<subscription::state>& s, sd_bus_message* msg);
    void handler_error(const std::string& what) {
        if (opts.on_handler_error)
            try {
                opts.on_handler_error(what);
            } catch (...) {
                // The report is the error's last stop: its own failure has nobody left to tell,
                // and must unwind neither into the bus library's dispatch nor out of a handler
                // of the loop.
            }
    }
};

// One method call in flight. The library's reply callback only records the outcome and posts
// it; the call's registration is released outside the library's dispatch.
struct call_op : std::enable_shared_from_this<call_op> {
    using handler_t = asio::any_completion_handler<void(std::exception_ptr, message_ptr)>;
    std::weak_ptr<connection::impl> owner;
    asio::any_io_executor ex;
    bus_slot pending;
    // Emplaced, never assigned: this Asio's move assignment of the handler recurses.
    std::optional<handler_t> handler;
    bool done = false;

    // Completes with the outcome; the handler runs later, from the loop.
    void finish(std::exception_ptr e, message_ptr reply, bool cancel_pending) {
        if (done)
            return;
        done = true;
        auto slot = asio::get_associated_cancellation_slot(*handler);
        if (slot.is_connected())
            slot.clear();
        if (cancel_pending)
            pending.reset();
        auto self = shared_from_this();
        auto o = owner.lock();
        asio::post(ex, [self, o, e, reply = std::move(reply)]() mutable {
            if (o)
                o->calls.erase(self);
            self->pending.reset();
            handler_t h(std::move(*self->handler));
            self->handler.reset();
            std::move(h)(e, std::move(reply));
        });
    }

    // Inside the library's dispatch: record and post, nothing more.
    static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* op = static_cast<call_op*>(userdata);
        try {
            if (auto failed = reply_error(m))
                op->finish(failed, nullptr, false);
            else
                op->finish(nullptr, adopt(sd().sd_bus_message_ref(m)), false);
        } catch (...) {
            op->finish(std::current_exception(), nullptr, false);
        }
        return 0;
    }
};

void connection::impl::schedule_pump() {
    if (pump_posted || !open)
        return;
    pump_posted = true;
    asio::post(ex, [w = weak_from_this()] {
        if (auto s = w.lock())
            s->pump();
    });
}

void connection::impl::pump() {
    pump_posted = false;
    if (!open)
        return;
    int r = 0;
    while ((r = sd().sd_bus_process(bus, nullptr)) > 0) {
        if (!open) // a callback's consequence closed it
            return;
    }
    if (r < 0) {
        lose("Failed to process bus requests: " + errno_text(r));
        return;
    }
    arm();
}

void connection::impl::arm() {
    const int events = sd().sd_bus_get_events(bus);
    std::uint64_t timeout_usec = UINT64_MAX;
    const int t = events < 0 ? 0 : sd().sd_bus_get_timeout(bus, &timeout_usec);
    if (events < 0 || t < 0) {
        lose("Failed to get bus poll data: " + errno_text(events < 0 ? events : t));
        return;
    }
    auto w = weak_from_this();
    if (!reading) {
        reading = true;
        fd.async_wait(asio::posix::stream_descriptor::wait_read, [w](boost::system::error_code ec) {
            if (auto s = w.lock()) {
                s->reading = false;
                if (!ec)
                    s->pump();
            }
        });
    }
    if ((events & POLLOUT) && !writing) {
        writing = true;
        fd.async_wait(asio::posix::stream_descriptor::wait_write,
                      [w](boost::system::error_code ec) {
                          if (auto s = w.lock()) {
                              s->writing = false;
                              if (!ec)
                                  s->pump();
                          }
                      });
    }
    // The library's time-out is a point on the monotonic clock, the steady clock's own.
    std::optional<std::chrono::steady_clock::time_point> next;
    if (timeout_usec != UINT64_MAX)
        next = std::chrono::steady_clock::time_point(std::chrono::microseconds(timeout_usec));
    if (next == deadline)
        return;
    deadline = next;
    timer.cancel();
    if (!next)
        return;
    timer.expires_at(*next);
    timer.async_wait([w](boost::system::error_code ec) {
        if (auto s = w.lock(); s && !ec) {
            s->deadline.reset();
            s->pump();
        }
    });
}

void connection::impl::release_all(const error& why) {
    auto err = std::make_exception_ptr(why);
    auto pending = calls;
    for (auto& c : pending) {
        c->finish(err, nullptr, true);
        c->pending.reset(); // before the library's connection goes
    }
    for (auto& w : subs)
        if (auto s = w.lock()) {
            s->active = false;
            s->rule.reset();
        }
    subs.clear();
    owners.clear();
}

void connection::impl::lose(const std::string& why) {
    if (!open)
        return;
    open = false;
    release_all(error("org.freedesktop.DBus.Error.Disconnected",
                      why.empty() ? "the bus connection was lost" : why));
    boost::system::error_code ec;
    timer.cancel();
    fd.close(ec);
    close_bus();
}

const std::string& connection::impl::owner_of(const std::string& service) {
    if (auto it = owners.find(service); it != owners.end())
        return it->second.owner;
    owner_watch w;
    if (!service.starts_with(":")) {
        auto rule = "type='signal',sender='" + std::string(DAEMON) + "',path='" + DAEMON_PATH +
                    "',interface='" + DAEMON + "',member='NameOwnerChanged',arg0='" + service + "'";
        w.changes = add_match(bus, rule, [this, service](sd_bus_message* msg) {
            try {
                const std::string name = read_basic(msg, 's').get<std::string>();
                read_basic(msg, 's'); // the old owner
                const std::string new_owner = read_basic(msg, 's').get<std::string>();
                if (sender_of(msg) == DAEMON && name == service)
                    owners[service].owner = new_owner;
            } catch (const std::exception& e) {
                handler_error(e.what());
            } catch (...) {
                handler_error("unknown error");
            }
        });
        // Blocking, within the daemon's time-out: no owner yet when it fails, and
        // NameOwnerChanged tells when one comes.
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error err = SD_BUS_ERROR_NULL;
        if (sd().sd_bus_message_new_method_call(bus, &call, DAEMON, DAEMON_PATH, DAEMON,
                                                "GetNameOwner") >= 0 &&
            sd().sd_bus_message_append_basic(call, 's', service.c_str()) >= 0 &&
            sd().sd_bus_call(bus, call, usec(opts.daemon_timeout), &err, &reply) >= 0) {
            try {
                w.owner = read_basic(reply, 's').get<std::string>();
            } catch (const error&) {
                w.owner.clear();
            }
        }
        sd().sd_bus_error_free(&err);
        if (reply)
            sd().sd_bus_message_unref(reply);
        if (call)
            sd().sd_bus_message_unref(call);
    } else {
        w.owner = service;
    }
    schedule_pump();
    return owners.emplace(service, std::move(w)).first->second.owner;
}

void connection::impl::on_signal(const std::shared_ptr<subscription::state>& s,
                                 sd_bus_message* msg) {
    if (!s->active)
        return;
    auto it = owners.find(s->service);
    if (it == owners.end() || it->second.owner.empty() || sender_of(msg) != it->second.owner)
        return;
    json args = json::array();
    try {
        for (const auto& t : s->arg_types)
            args.push_back(read_arg(msg, t));
    } catch (const std::exception& e) {
        handler_error(e.what());
        return;
    }
    asio::post(ex, [s, args = std::move(args), w = weak_from_this()] {
        if (!s->active)
            return;
        try {
            s->handler(args);
        } catch (const std::exception& e) {
            if (auto c = w.lock())
                c->handler_error(e.what());
        } catch (...) {
            if (auto c = w.lock())
                c->handler_error("unknown error");
        }
    });
}

namespace {

template <typename Token>
auto async_call(std::shared_ptr<connection::impl> c, std::string service, std::string path,
                std::string iface, std::string member, std::vector<std::string> args,
                Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, message_ptr)>(
        [c, service = std::move(service), path = std::move(path), iface = std::move(iface),
         member = std::move(member), args = std::move(args)](auto handler) mutable {
            auto op = std::make_shared<call_op>();
            op->owner = c;
            op->ex = c->ex;
            op->handler.emplace(std::move(handler));
            if (!c->open) {
                op->finish(std::make_exception_ptr(error("org.freedesktop.DBus.Error.Disconnected",
                                                         "the bus connection is closed")),
                           nullptr, false);
                return;
            }
            c->calls.insert(op);
            auto slot = asio::get_associated_cancellation_slot(*op->handler);
            if (slot.is_connected())
                slot.assign([w = std::weak_ptr<call_op>(op)](asio::cancellation_type) {
                    if (auto o = w.lock())
                        o->finish(std::make_exception_ptr(
                                      boost::system::system_error(asio::error::operation_aborted)),
                                  nullptr, true);
                });
            sd_bus_message* call = nullptr;
            int r = sd().sd_bus_message_new_method_call(
                c->bus, &call, service.c_str(), path.c_str(), iface.c_str(), member.c_str());
            for (std::size_t i = 0; r >= 0 && i < args.size(); ++i)
                r = sd().sd_bus_message_append_basic(call, 's', args[i].c_str());
            sd_bus_slot* pending = nullptr;
            if (r >= 0)
                r = sd().sd_bus_call_async(c->bus, &pending, call, &call_op::on_reply, op.get(),
                                           usec(c->opts.call_timeout));
            if (call)
                sd().sd_bus_message_unref(call);
            if (r < 0)
                op->finish(std::make_exception_ptr(error("org.freedesktop.DBus.Error.Failed",
                                                         "Failed to call " + iface + "." + member +
                                                             ": " + errno_text(r))),
                           nullptr, true);
            else
                op->pending = bus_slot(pending);
            c->schedule_pump();
        },
        token);
}

// Opens the bus: the system bus, or the one at `address` as a client of its daemon.
sd_bus* open_bus(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd().sd_bus_open_system(&bus);
    } else if ((r = sd().sd_bus_new(&bus)) >= 0 &&
               (r = sd().sd_bus_set_address(bus, address.c_str())) >= 0 &&
               (r = sd().sd_bus_set_bus_client(bus, 1)) >= 0) {
        r = sd().sd_bus_start(bus);
    }
    if (r < 0) {
        if (bus)
            sd().sd_bus_flush_close_unref(bus);
        throw error("org.freedesktop.DBus.Error.Failed",
                    std::string("Failed to connect to the bus: ") + errno_text(r));
    }
    return bus;
}

} // namespace

bool client_library_available() {
    return sd().failure.empty();
}

std::shared_ptr<connection> connection::open(asio::any_io_executor ex, options opts) {
    if (!client_library_available())
        throw error("org.freedesktop.DBus.Error.Failed", sd().failure);
    auto i = std::make_shared<impl>(ex, std::move(opts));
    i->bus = open_bus(i->opts.address);
    sd().sd_bus_set_method_call_timeout(i->bus, usec(i->opts.daemon_timeout));
    const int bus_fd = sd().sd_bus_get_fd(i->bus);
    const int dup = bus_fd < 0 ? -1 : ::dup(bus_fd);
    if (dup < 0)
        throw error("org.freedesktop.DBus.Error.Failed", "cannot duplicate the bus descriptor");
    i->fd.assign(dup);
    i->open = true;
    i->schedule_pump();
    return std::shared_ptr<connection>(new connection(i));
}

connection::~connection() {
    close();
}

bool connection::is_open() const {
    return impl_->open;
}

void connection::close() {
    if (!impl_->open)
        return;
    impl_->open = false;
    impl_->release_all(
        error("org.freedesktop.DBus.Error.Disconnected", "the bus connection was closed"));
    boost::system::error_code ec;
    impl_->timer.cancel();
    impl_->fd.close(ec);
    impl_->close_bus();
}

namespace {

asio::awaitable<std::string> do_introspect(std::shared_ptr<connection::impl> c, std::string service,
                                           std::string path) {
    auto reply = co_await async_call(c, std::move(service), std::move(path), INTROSPECTABLE,
                                     "Introspect", std::vector<std::string>{}, asio::use_awaitable);
    co_return read_basic(reply.get(), 's').get<std::string>();
}

asio::awaitable<json> do_get_property(std::shared_ptr<connection::impl> c, std::string service,
                                      std::string path, std::string interface, std::string name) {
    // Plain text arguments: no capturing lambda crosses into the coroutine frames.
    std::vector<std::string> args{std::move(interface), std::move(name)};
    auto reply = co_await async_call(c, std::move(service), std::move(path), PROPERTIES, "Get",
                                     std::move(args), asio::use_awaitable);
    co_return read_variant(reply.get());
}

} // namespace

asio::awaitable<std::string> connection::introspect(std::string service, std::string path) {
    return do_introspect(impl_, std::move(service), std::move(path));
}

asio::awaitable<json> connection::get_property(std::string service, std::string path,
                                               std::string interface, std::string name) {
    return do_get_property(impl_, std::move(service), std::move(path), std::move(interface),
                           std::move(name));
}

subscription connection::subscribe(std::string service, std::string path, std::string interface,
                                   std::string member, std::vector<std::string> arg_types,
                                   signal_handler handler) {
    if (!impl_->open)
        throw error("org.freedesktop.DBus.Error.Disconnected", "the bus connection is closed");
    auto s = std::make_shared<subscription::state>();
    s->owner = impl_;
    s->service = service;
    s->arg_types = std::move(arg_types);
    s->handler = std::move(handler);
    impl_->owner_of(service);
    auto rule = "type='signal',sender='" + service + "',path='" + path + "',interface='" +
                interface + "',member='" + member + "'";
    std::weak_ptr<subscription::state> ws = s;
    s->rule = add_match(impl_->bus, rule, [c = impl_.get(), ws](sd_bus_message* msg) {
        try {
            if (auto st = ws.lock())
                c->on_signal(st, msg);
        } catch (const std::exception& e) {
            c->handler_error(e.what());
        } catch (...) {
            c->handler_error("unknown error");
        }
    });
    impl_->subs.push_back(s);
    impl_->schedule_pump();
    return subscription(s);
}

// ---- subscriptions ----

subscription::~subscription() {
    cancel();
}
subscription::subscription(subscription&& o) noexcept : state_(std::move(o.state_)) {}
subscription& subscription::operator=(subscription&& o) noexcept {
    if (this != &o) {
        cancel();
        state_ = std::move(o.state_);
    }
    return *this;
}

void subscription::cancel() {
    if (!state_)
        return;
    auto s = std::move(state_);
    s->active = false;
    if (auto c = s->owner.lock(); c && c->open) {
        s->rule.reset();
        std::erase_if(c->subs, [&](const auto& w) { return w.expired() || w.lock() == s; });
        c->schedule_pump();
    }
}

// ---- proxies ----

struct proxy::data {
    std::shared_ptr<connection> bus;
    std::string service, path;
    node_info doc;
};

proxy::proxy(std::shared_ptr<connection> bus, std::string service, std::string path,
             std::string_view xml) {
    auto d = std::make_shared<data>();
    d->bus = std::move(bus);
    d->service = std::move(service);
    d->path = std::move(path);
    d->doc = parse_introspection(xml);
    data_ = std::move(d);
}

interface_proxy proxy::get_interface(std::string_view name) const {
    const auto* i = data_->doc.interface(name);
    if (!i)
        throw error("org.freedesktop.DBus.Error.UnknownInterface",
                    "no interface " + std::string(name) + " at " + data_->path);
    return interface_proxy(data_, i);
}

asio::awaitable<json> interface_proxy::get(std::string property) const {
    if (!info_->property(property))
        throw error("org.freedesktop.DBus.Error.UnknownProperty",
                    "no property " + property + " in " + info_->name);
    return data_->bus->get_property(data_->service, data_->path, info_->name, std::move(property));
}

subscription interface_proxy::on_signal(std::string_view member, signal_handler handler) const {
    const auto* sig = info_->signal(member);
    if (!sig)
        throw error("org.freedesktop.DBus.Error.UnknownMethod",
                    "no signal " + std::string(member) + " in " + info_->name);
    std::vector<std::string> types;
    for (const auto& a : sig->args)
        types.push_back(a.type);
    return data_->bus->subscribe(data_->service, data_->path, info_->name, sig->name,
                                 std::move(types), std::move(handler));
}

} // namespace qd::platform::dbus
