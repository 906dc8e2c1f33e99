// The system bus module (platform/dbus_module.hpp): sdbus-c++ behind a table of C functions.
// Built as a module of its own and opened by the bus client with its first connection.

#include <platform/dbus_module.hpp>

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

// Holds one connection to the message bus and lets a C caller drive it through opaque handles. The
// caller polls the descriptor from `bus_poll_data` and calls `bus_process`, which runs the reply
// and signal callbacks; nothing here starts a thread. Message arguments are decoded by type
// signature and handed over as the text of a JSON array. Exceptions are caught at this boundary
// and become a name and a message. Calls and matches work on the connection, so they have to be
// released before `bus_close`.
struct qd_bus {
    std::unique_ptr<sdbus::IConnection> conn;
    std::unique_ptr<sdbus::IProxy> daemon;
};

// One method call in flight. The proxy lives here because the reply arrives through it, long after
// `bus_call` has returned.
struct qd_bus_call {
    std::unique_ptr<sdbus::IProxy> proxy;
    sdbus::PendingAsyncCall pending;
};

struct qd_bus_match {
    // Owns the subscription: destroying the slot ends it.
    sdbus::Slot slot;
};

namespace {

using json = nlohmann::ordered_json;

constexpr const char* DAEMON = "org.freedesktop.DBus";
constexpr const char* DAEMON_PATH = "/org/freedesktop/DBus";
// These two name failures found on this side, so the caller handles them just like error replies
// from the bus.
constexpr const char* INVALID_SIGNATURE = "org.freedesktop.DBus.Error.InvalidSignature";
constexpr const char* FAILED = "org.freedesktop.DBus.Error.Failed";

// Uses malloc because the text crosses a C boundary and comes back to `bus_free_text`. Null when
// memory runs out.
char* copy_text(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out)
        std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// Written on failure only, so after a success the status still holds whatever the caller put
// there. Both texts belong to the caller.
void set(qd_bus_status* st, const std::string& name, const std::string& message) {
    if (!st)
        return;
    st->name = copy_text(name);
    st->message = copy_text(message);
}

// A failure that is not the bus's own, in the form of one.
struct read_failure {
    std::string name, message;
};

// Runs `f`, turning whatever it throws into a name and a text.
template <typename F> std::optional<read_failure> guarded(F&& f) {
    // The order of the handlers matters: `sdbus::Error` is itself a `std::exception`, and caught
    // as one it would lose its D-Bus name.
    try {
        f();
        return std::nullopt;
    } catch (const sdbus::Error& e) {
        return read_failure{e.getName(), e.getMessage()};
    } catch (const read_failure& e) {
        return e;
    } catch (const std::exception& e) {
        return read_failure{FAILED, e.what()};
    } catch (...) {
        return read_failure{FAILED, "unknown error"};
    }
}

// True when `f` ran to its end; otherwise the failure is in `st`, if the caller gave one.
template <typename F> bool report(qd_bus_status* st, F&& f) {
    auto failed = guarded(std::forward<F>(f));
    if (failed)
        set(st, failed->name, failed->message);
    return !failed;
}

// ---- values: D-Bus types to JSON, by signature ----

json to_value(const sdbus::Variant& v);

// The fallback for numbers, booleans and plain strings. The overloads below win for their own
// types, and containers come back here for each element, so a byte array {1, 2} becomes [1,2].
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

// Carries a type as an empty value, so that a generic lambda can receive it as an argument.
template <typename T> struct tag { using type = T; };

// Calls read(tag<T>) with the C++ type of one complete D-Bus type; nullopt for a type that is
// not read here (structures, file descriptors, deeper containers).
template <typename Read> std::optional<json> by_type(const std::string& sig, Read&& read) {
    // `read_as` is either `read` itself or `array_of`, so one switch serves both. "s" ends in
    // read(tag<std::string>); "as" drops the 'a', looks up 's' and ends in
    // read(tag<std::vector<std::string>>).
    auto basic = [](char c, auto&& read_as) -> std::optional<json> {
        switch (c) {
        case 's':
            return read_as(tag<std::string>{});
        case 'o':
            return read_as(tag<sdbus::ObjectPath>{});
        case 'g':
            return read_as(tag<sdbus::Signature>{});
        case 'b':
            return read_as(tag<bool>{});
        case 'y':
            return read_as(tag<std::uint8_t>{});
        case 'n':
            return read_as(tag<std::int16_t>{});
        case 'q':
            return read_as(tag<std::uint16_t>{});
        case 'i':
            return read_as(tag<std::int32_t>{});
        case 'u':
            return read_as(tag<std::uint32_t>{});
        case 'x':
            return read_as(tag<std::int64_t>{});
        case 't':
            return read_as(tag<std::uint64_t>{});
        case 'd':
            return read_as(tag<double>{});
        case 'v':
            return read_as(tag<sdbus::Variant>{});
        default:
            return std::nullopt;
        }
    };
    // Arrays of the basic types but booleans and signatures.
    auto array_of = [&](auto t) -> std::optional<json> {
        using T = typename decltype(t)::type;
        // Has to be `if constexpr`: with a plain `if`, `read` would still be compiled for the
        // vector types excluded here.
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, sdbus::Signature>)
            return std::nullopt;
        else
            return read(tag<std::vector<T>>{});
    };
    if (sig.size() == 1)
        return basic(sig[0], read);
    if (sig.size() == 2 && sig[0] == 'a')
        return basic(sig[1], array_of);
    if (sig == "a{sv}")
        return read(tag<std::map<std::string, sdbus::Variant>>{});
    if (sig == "a{ss}")
        return read(tag<std::map<std::string, std::string>>{});
    if (sig == "a{sa{sv}}")
        return read(tag<std::map<std::string, std::map<std::string, sdbus::Variant>>>{});
    // Reached for example by "(ii)", "aas" or an empty signature.
    return std::nullopt;
}

// A variant's content; a content of a type not read here becomes null.
json to_value(const sdbus::Variant& v) {
    auto sig = v.peekValueType();
    // A variant inside a variant comes back through `to_json_value`, so nesting is unwrapped level
    // by level and leaves no trace in the JSON.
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
        // Reading moves the message on to its next argument, so arguments have to be read in their
        // order, each once.
        m >> x;
        return to_json_value(x);
    });
    // Unlike a variant's content, an argument cannot turn into null: skipping it would leave the
    // message standing before the wrong value.
    if (!out)
        throw read_failure{INVALID_SIGNATURE, "argument type " + sig + " is not read"};
    return std::move(*out);
}

// The values of `m` by `types`, as the text of a JSON array.
std::string read_args(sdbus::Message& m, const std::vector<std::string>& types) {
    // `types` is what the caller expects, not what the message declares. Arguments after the last
    // listed type are left unread, and an empty list gives "[]".
    json args = json::array();
    for (const auto& t : types)
        args.push_back(read_arg(m, t));
    return args.dump();
}

// Copies the texts, because the callbacks use them after the caller's arrays may be gone.
std::vector<std::string> strings(const char* const* xs, std::size_t n) {
    return std::vector<std::string>(xs, xs + n);
}

// sdbus-c++ 1.2 leaks its bus object when a connection fails, and the receiver tries again for
// the life of the process: the bus is reached with sd-bus itself first.
void probe(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        // An empty address means the system bus. Otherwise the steps run until one fails, and `r`
        // keeps the negative errno of that step.
        r = sd_bus_open_system(&bus);
    } else if ((r = sd_bus_new(&bus)) >= 0 && (r = sd_bus_set_address(bus, address.c_str())) >= 0 &&
               (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
        r = sd_bus_start(bus);
    }
    // Closed after success as well: this connection is only a test, and `bus_open` then makes its
    // own.
    if (bus)
        sd_bus_flush_close_unref(bus);
    if (r < 0)
        throw read_failure{FAILED,
                           std::string("Failed to connect to the bus: ") + std::strerror(-r)};
}

qd_bus* bus_open(const char* address, std::uint64_t daemon_timeout_usec, qd_bus_status* st) {
    auto bus = std::make_unique<qd_bus>();
    std::string addr = address ? address : "";
    if (!report(st, [&] {
            probe(addr);
            bus->conn = addr.empty() ? sdbus::createSystemBusConnection()
                                     : sdbus::createSessionBusConnectionWithAddress(addr);
            // The limit for calls that bring none of their own, such as the one in
            // `bus_get_name_owner`; `bus_call` passes its own.
            bus->conn->setMethodCallTimeout(daemon_timeout_usec);
            bus->daemon = sdbus::createProxy(*bus->conn, DAEMON, DAEMON_PATH);
        }))
        return nullptr;
    return bus.release();
}

void bus_close(qd_bus* bus) {
    if (!bus)
        return;
    // The proxy refers to the connection and has to go first. The member order of `qd_bus` would
    // give the same result.
    bus->daemon.reset();
    delete bus;
}

int bus_poll_data(qd_bus* bus, int* fd, int* events, std::uint64_t* timeout_usec,
                  qd_bus_status* st) {
    // Returns 0, or -1 with the three outputs untouched, since they are assigned only after the
    // query has succeeded.
    return report(st,
                  [&] {
                      auto pd = bus->conn->getEventLoopPollData();
                      *fd = pd.fd;
                      *events = pd.events;
                      *timeout_usec = pd.timeout_usec;
                  })
               ? 0
               : -1;
}

// Returns 1 when something was processed, 0 when nothing was waiting and -1 on failure. After a 1
// more may be queued already, so call again until 0 before polling.
int bus_process(qd_bus* bus, qd_bus_status* st) {
    bool done = false;
    if (!report(st, [&] { done = bus->conn->processPendingRequest(); }))
        return -1;
    return done ? 1 : 0;
}

// Blocks until the daemon answers or the connection's time limit passes. A name without an owner
// is an error reply, so it gives null with the status filled. The caller frees the result with
// `bus_free_text`.
char* bus_get_name_owner(qd_bus* bus, const char* name, qd_bus_status* st) {
    std::string owner;
    if (!report(st, [&] {
            auto call = bus->daemon->createMethodCall(DAEMON, "GetNameOwner");
            call << std::string(name);
            auto reply = bus->daemon->callMethod(call);
            reply >> owner;
        }))
        return nullptr;
    return copy_text(owner);
}

// Returns at once; `done` runs later, from `bus_process`. Arguments are all sent as D-Bus strings.
// `ctx` has to stay valid until `done` has run or the call is cancelled, and the handle needs
// `bus_release_call` in either case.
qd_bus_call* bus_call(qd_bus* bus, const char* service, const char* path, const char* iface,
                      const char* member, const char* const* args, std::size_t nargs,
                      const char* const* reply_types, std::size_t ntypes,
                      std::uint64_t timeout_usec, qd_bus_reply_fn done, void* ctx,
                      qd_bus_status* st) {
    auto c = std::make_unique<qd_bus_call>();
    auto types = strings(reply_types, ntypes);
    if (!report(st, [&] {
            c->proxy = sdbus::createProxy(*bus->conn, service, path);
            auto call = c->proxy->createMethodCall(iface, member);
            for (std::size_t i = 0; i < nargs; ++i)
                call << std::string(args[i]);
            c->pending = c->proxy->callMethod(
                call,
                [done, ctx, types](sdbus::MethodReply& reply, const sdbus::Error* err) {
                    // `done` gets either values or an error name and message, with null for the
                    // other side. The texts live only as long as the callback, so the receiver has
                    // to copy what it keeps.
                    if (err) {
                        done(ctx, nullptr, err->getName().c_str(), err->getMessage().c_str());
                        return;
                    }
                    std::string values;
                    // A reply that cannot be decoded is reported like an error reply, and no
                    // exception leaves through the C callback.
                    if (auto failed = guarded([&] { values = read_args(reply, types); }))
                        done(ctx, nullptr, failed->name.c_str(), failed->message.c_str());
                    else
                        done(ctx, values.c_str(), nullptr, nullptr);
                },
                timeout_usec);
        }))
        return nullptr;
    return c.release();
}

void bus_cancel_call(qd_bus_call* call) {
    // After the reply has arrived there is nothing left to cancel. The handle itself stays valid
    // until it is released.
    if (call && call->pending.isPending())
        call->pending.cancel();
}

void bus_release_call(qd_bus_call* call) {
    bus_cancel_call(call);
    delete call;
}

// `on` runs once for each message that fits `rule`, until the match is released, so `ctx` has to
// live that long.
qd_bus_match* bus_add_match(qd_bus* bus, const char* rule, const char* const* arg_types,
                            std::size_t ntypes, qd_bus_signal_fn on, void* ctx, qd_bus_status* st) {
    auto m = std::make_unique<qd_bus_match>();
    auto types = strings(arg_types, ntypes);
    if (!report(st, [&] {
            m->slot = bus->conn->addMatch(rule, [on, ctx, types](sdbus::Message& msg) {
                std::string sender, values;
                if (auto failed = guarded([&] {
                        // Taken before the arguments, so a signal that cannot be decoded is still
                        // reported with its sender.
                        sender = msg.getSender();
                        values = read_args(msg, types);
                    }))
                    on(ctx, sender.c_str(), nullptr, failed->name.c_str(), failed->message.c_str());
                else
                    on(ctx, sender.c_str(), values.c_str(), nullptr, nullptr);
            });
        }))
        return nullptr;
    return m.release();
}

void bus_release_match(qd_bus_match* match) {
    delete match;
}

void bus_free_text(char* text) {
    std::free(text);
}

// Filled by position, so the order has to follow the fields of `qd_bus_api`. `bus_cancel_call` and
// `bus_release_call` have the same signature: swapped, they would still compile.
const qd_bus_api API = {QD_BUS_API_VERSION, bus_open,           bus_close,         bus_poll_data,
                        bus_process,        bus_get_name_owner, bus_call,          bus_cancel_call,
                        bus_release_call,   bus_add_match,      bus_release_match, bus_free_text};

} // namespace

// C linkage keeps the symbol's name unmangled and the attribute exports it, so it can be looked up
// by name. The table is static and is not to be freed.
extern "C" __attribute__((visibility("default"))) const qd_bus_api* qd_bus_module_api(void) {
    return &API;
}
