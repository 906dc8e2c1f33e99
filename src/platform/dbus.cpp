#include <platform/dbus.hpp>

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <sdbus-c++/sdbus-c++.h>

namespace qd::platform::dbus {

namespace asio = boost::asio;

namespace {

constexpr const char* DAEMON = "org.freedesktop.DBus";
constexpr const char* DAEMON_PATH = "/org/freedesktop/DBus";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";

error from_sdbus(const sdbus::Error& e) {
    return error(e.getName(), e.getMessage());
}

std::uint64_t usec(std::chrono::milliseconds ms) {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(ms).count());
}

// ---- values: D-Bus types to JSON, by signature ----

json to_value(const sdbus::Variant& v);

template <typename T> json to_json_value(const T& x) {
    return json(x);
}
json to_json_value(const sdbus::ObjectPath& x) {
    return json(std::string(x));
}
json to_json_value(const sdbus::Signature& x) {
    return json(std::string(x));
}
json to_json_value(const sdbus::Variant& x) {
    return to_value(x);
}
template <typename T> json to_json_value(const std::vector<T>& xs) {
    json out = json::array();
    for (const auto& x : xs)
        out.push_back(to_json_value(x));
    return out;
}
template <typename V> json to_json_value(const std::map<std::string, V>& m) {
    json out = json::object();
    for (const auto& [k, v] : m)
        out[k] = to_json_value(v);
    return out;
}

template <typename T> struct tag { using type = T; };

// Calls read(tag<T>) with the C++ type of one complete D-Bus type; nullopt for a type that is
// not read here (structures, file descriptors, deeper containers).
template <typename Read> std::optional<json> by_type(const std::string& sig, Read&& read) {
    auto basic = [&](char c) -> std::optional<json> {
        switch (c) {
        case 's':
            return read(tag<std::string>{});
        case 'o':
            return read(tag<sdbus::ObjectPath>{});
        case 'g':
            return read(tag<sdbus::Signature>{});
        case 'b':
            return read(tag<bool>{});
        case 'y':
            return read(tag<std::uint8_t>{});
        case 'n':
            return read(tag<std::int16_t>{});
        case 'q':
            return read(tag<std::uint16_t>{});
        case 'i':
            return read(tag<std::int32_t>{});
        case 'u':
            return read(tag<std::uint32_t>{});
        case 'x':
            return read(tag<std::int64_t>{});
        case 't':
            return read(tag<std::uint64_t>{});
        case 'd':
            return read(tag<double>{});
        case 'v':
            return read(tag<sdbus::Variant>{});
        default:
            return std::nullopt;
        }
    };
    auto array = [&](char c) -> std::optional<json> {
        switch (c) {
        case 's':
            return read(tag<std::vector<std::string>>{});
        case 'o':
            return read(tag<std::vector<sdbus::ObjectPath>>{});
        case 'y':
            return read(tag<std::vector<std::uint8_t>>{});
        case 'n':
            return read(tag<std::vector<std::int16_t>>{});
        case 'q':
            return read(tag<std::vector<std::uint16_t>>{});
        case 'i':
            return read(tag<std::vector<std::int32_t>>{});
        case 'u':
            return read(tag<std::vector<std::uint32_t>>{});
        case 'x':
            return read(tag<std::vector<std::int64_t>>{});
        case 't':
            return read(tag<std::vector<std::uint64_t>>{});
        case 'd':
            return read(tag<std::vector<double>>{});
        case 'v':
            return read(tag<std::vector<sdbus::Variant>>{});
        default:
            return std::nullopt;
        }
    };
    if (sig.size() == 1)
        return basic(sig[0]);
    if (sig.size() == 2 && sig[0] == 'a')
        return array(sig[1]);
    if (sig == "a{sv}")
        return read(tag<std::map<std::string, sdbus::Variant>>{});
    if (sig == "a{ss}")
        return read(tag<std::map<std::string, std::string>>{});
    if (sig == "a{sa{sv}}")
        return read(tag<std::map<std::string, std::map<std::string, sdbus::Variant>>>{});
    return std::nullopt;
}

// A variant's content; a content of a type not read here becomes null.
json to_value(const sdbus::Variant& v) {
    auto sig = v.peekValueType();
    auto out = by_type(sig, [&](auto t) {
        using T = typename decltype(t)::type;
        return to_json_value(v.get<T>());
    });
    return out ? std::move(*out) : json(nullptr);
}

json read_arg(sdbus::Message& m, const std::string& sig) {
    auto out = by_type(sig, [&](auto t) {
        using T = typename decltype(t)::type;
        T x{};
        m >> x;
        return to_json_value(x);
    });
    if (!out)
        throw error("org.freedesktop.DBus.Error.InvalidSignature",
                    "argument type " + sig + " is not read");
    return std::move(*out);
}

} // namespace

// ---- the connection ----

struct call_op;

struct subscription::state {
    std::weak_ptr<connection::impl> owner;
    std::string service;
    std::vector<std::string> arg_types;
    signal_handler handler;
    sdbus::Slot match;
    bool active = true;
};

struct connection::impl : std::enable_shared_from_this<impl> {
    impl(asio::any_io_executor e, options o) : ex(e), opts(std::move(o)), fd(e), timer(e) {}

    asio::any_io_executor ex;
    options opts;
    std::unique_ptr<sdbus::IConnection> bus;
    std::unique_ptr<sdbus::IProxy> daemon;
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
        sdbus::Slot match;
    };
    std::map<std::string, owner_watch> owners;

    void schedule_pump();
    void pump();
    void arm();
    void lose(const std::string& why);
    void release_all(const error& why);
    const std::string& owner_of(const std::string& service);
    void on_signal(const std::shared_ptr<subscription::state>& s, sdbus::Message& msg);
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
// it; the proxy that carries the call is released outside the library's dispatch.
struct call_op : std::enable_shared_from_this<call_op> {
    using handler_t = asio::any_completion_handler<void(std::exception_ptr, sdbus::MethodReply)>;
    std::weak_ptr<connection::impl> owner;
    asio::any_io_executor ex;
    std::unique_ptr<sdbus::IProxy> proxy;
    sdbus::PendingAsyncCall pending;
    // Emplaced, never assigned: this Asio's move assignment of the handler recurses.
    std::optional<handler_t> handler;
    bool done = false;

    // Completes with the outcome; the handler runs later, from the loop.
    void finish(std::exception_ptr e, sdbus::MethodReply reply, bool cancel_pending) {
        if (done)
            return;
        done = true;
        auto slot = asio::get_associated_cancellation_slot(*handler);
        if (slot.is_connected())
            slot.clear();
        if (cancel_pending && pending.isPending())
            pending.cancel();
        auto self = shared_from_this();
        auto o = owner.lock();
        asio::post(ex, [self, o, e, reply = std::move(reply)]() mutable {
            if (o)
                o->calls.erase(self);
            self->proxy.reset();
            handler_t h(std::move(*self->handler));
            self->handler.reset();
            std::move(h)(e, std::move(reply));
        });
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
    try {
        while (bus->processPendingRequest()) {
        }
    } catch (const sdbus::Error& e) {
        lose(e.getMessage());
        return;
    }
    arm();
}

void connection::impl::arm() {
    sdbus::IConnection::PollData pd;
    try {
        pd = bus->getEventLoopPollData();
    } catch (const sdbus::Error& e) {
        lose(e.getMessage());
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
    if ((pd.events & POLLOUT) && !writing) {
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
    std::optional<std::chrono::steady_clock::time_point> next;
    if (pd.timeout_usec != UINT64_MAX)
        next = std::chrono::steady_clock::time_point(std::chrono::microseconds(pd.timeout_usec));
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
        c->finish(err, {}, true);
        c->proxy.reset(); // before the library's connection goes
    }
    for (auto& w : subs)
        if (auto s = w.lock()) {
            s->active = false;
            s->match.reset();
        }
    subs.clear();
    owners.clear();
    daemon.reset();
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
    bus.reset();
}

const std::string& connection::impl::owner_of(const std::string& service) {
    if (auto it = owners.find(service); it != owners.end())
        return it->second.owner;
    owner_watch w;
    if (!service.starts_with(":")) {
        auto rule = "type='signal',sender='" + std::string(DAEMON) + "',path='" + DAEMON_PATH +
                    "',interface='" + DAEMON + "',member='NameOwnerChanged',arg0='" + service + "'";
        w.match = bus->addMatch(rule, [this, service](sdbus::Message& msg) {
            try {
                std::string name, old_owner, new_owner;
                msg >> name >> old_owner >> new_owner;
                if (msg.getSender() == DAEMON && name == service)
                    owners[service].owner = new_owner;
            } catch (const std::exception& e) {
                handler_error(e.what());
            } catch (...) {
                handler_error("unknown error");
            }
        });
        try {
            auto call = daemon->createMethodCall(DAEMON, "GetNameOwner");
            call << service;
            auto reply = daemon->callMethod(call, usec(opts.daemon_timeout));
            reply >> w.owner;
        } catch (const sdbus::Error&) {
            w.owner.clear(); // no owner yet; NameOwnerChanged tells when one comes
        }
    } else {
        w.owner = service;
    }
    schedule_pump();
    return owners.emplace(service, std::move(w)).first->second.owner;
}

void connection::impl::on_signal(const std::shared_ptr<subscription::state>& s,
                                 sdbus::Message& msg) {
    if (!s->active)
        return;
    auto it = owners.find(s->service);
    if (it == owners.end() || it->second.owner.empty() || msg.getSender() != it->second.owner)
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
    return asio::async_initiate<Token, void(std::exception_ptr, sdbus::MethodReply)>(
        [c, service = std::move(service), path = std::move(path), iface = std::move(iface),
         member = std::move(member), args = std::move(args)](auto handler) mutable {
            auto op = std::make_shared<call_op>();
            op->owner = c;
            op->ex = c->ex;
            op->handler.emplace(std::move(handler));
            if (!c->open) {
                op->finish(std::make_exception_ptr(error("org.freedesktop.DBus.Error.Disconnected",
                                                         "the bus connection is closed")),
                           {}, false);
                return;
            }
            c->calls.insert(op);
            auto slot = asio::get_associated_cancellation_slot(*op->handler);
            if (slot.is_connected())
                slot.assign([w = std::weak_ptr<call_op>(op)](asio::cancellation_type) {
                    if (auto o = w.lock())
                        o->finish(std::make_exception_ptr(
                                      boost::system::system_error(asio::error::operation_aborted)),
                                  {}, true);
                });
            try {
                op->proxy = sdbus::createProxy(*c->bus, service, path);
                auto call = op->proxy->createMethodCall(iface, member);
                for (const auto& a : args)
                    call << a;
                std::weak_ptr<call_op> w = op;
                op->pending = op->proxy->callMethod(
                    call,
                    [w](sdbus::MethodReply& reply, const sdbus::Error* err) {
                        // Inside the library's dispatch: record and post, nothing more.
                        auto o = w.lock();
                        if (!o)
                            return;
                        if (err)
                            o->finish(std::make_exception_ptr(from_sdbus(*err)), {}, false);
                        else
                            o->finish(nullptr, reply, false);
                    },
                    usec(c->opts.call_timeout));
            } catch (const sdbus::Error& e) {
                op->finish(std::make_exception_ptr(from_sdbus(e)), {}, true);
            } catch (const std::exception& e) {
                op->finish(std::current_exception(), {}, true);
            }
            c->schedule_pump();
        },
        token);
}

} // namespace

namespace {

// sdbus-c++ 1.2 leaks its bus object when a connection fails, and the receiver tries again for
// the life of the process: the bus is reached with sd-bus itself first.
void probe(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_system(&bus);
    } else if ((r = sd_bus_new(&bus)) >= 0 && (r = sd_bus_set_address(bus, address.c_str())) >= 0 &&
               (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
        r = sd_bus_start(bus);
    }
    if (bus)
        sd_bus_flush_close_unref(bus);
    if (r < 0)
        throw error("org.freedesktop.DBus.Error.Failed",
                    std::string("Failed to connect to the bus: ") + std::strerror(-r));
}

} // namespace

std::shared_ptr<connection> connection::open(asio::any_io_executor ex, options opts) {
    probe(opts.address);
    auto i = std::make_shared<impl>(ex, std::move(opts));
    try {
        i->bus = i->opts.address.empty()
                     ? sdbus::createSystemBusConnection()
                     : sdbus::createSessionBusConnectionWithAddress(i->opts.address);
        i->bus->setMethodCallTimeout(usec(i->opts.daemon_timeout));
        i->daemon = sdbus::createProxy(*i->bus, DAEMON, DAEMON_PATH);
        int dup = ::dup(i->bus->getEventLoopPollData().fd);
        if (dup < 0)
            throw error("org.freedesktop.DBus.Error.Failed", "cannot duplicate the bus descriptor");
        i->fd.assign(dup);
    } catch (const sdbus::Error& e) {
        throw from_sdbus(e);
    }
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
    impl_->bus.reset();
}

namespace {

asio::awaitable<std::string> do_introspect(std::shared_ptr<connection::impl> c, std::string service,
                                           std::string path) {
    auto reply = co_await async_call(c, std::move(service), std::move(path), INTROSPECTABLE,
                                     "Introspect", std::vector<std::string>{}, asio::use_awaitable);
    std::string xml;
    try {
        reply >> xml;
    } catch (const sdbus::Error& e) {
        throw from_sdbus(e);
    }
    co_return xml;
}

asio::awaitable<json> do_get_property(std::shared_ptr<connection::impl> c, std::string service,
                                      std::string path, std::string interface, std::string name) {
    // Plain text arguments: no capturing lambda crosses into the coroutine frames.
    std::vector<std::string> args{std::move(interface), std::move(name)};
    auto reply = co_await async_call(c, std::move(service), std::move(path), PROPERTIES, "Get",
                                     std::move(args), asio::use_awaitable);
    sdbus::Variant v;
    try {
        reply >> v;
    } catch (const sdbus::Error& e) {
        throw from_sdbus(e);
    }
    co_return to_value(v);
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
    try {
        impl_->owner_of(service);
        auto rule = "type='signal',sender='" + service + "',path='" + path + "',interface='" +
                    interface + "',member='" + member + "'";
        std::weak_ptr<subscription::state> ws = s;
        s->match = impl_->bus->addMatch(rule, [c = impl_.get(), ws](sdbus::Message& msg) {
            try {
                if (auto st = ws.lock())
                    c->on_signal(st, msg);
            } catch (const std::exception& e) {
                c->handler_error(e.what());
            } catch (...) {
                c->handler_error("unknown error");
            }
        });
    } catch (const sdbus::Error& e) {
        throw from_sdbus(e);
    }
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
        s->match.reset();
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
