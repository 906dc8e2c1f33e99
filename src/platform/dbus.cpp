/*
 * Drives a D-Bus connection from an Asio loop through a table of functions loaded at run time.
 * Opening the connection posts a first pump; a pump lets the module process messages until none is
 * left, then arms waits on the descriptor and a timer, which lead to the next pump. A method call
 * lives as a call_op in the connection's set until a reply, a cancellation or the end of the
 * connection finishes it and its handler is posted. A signal passes from its match rule through a
 * check of the sender against the tracked name owner to a posted handler. Registrations with the
 * module have to be released before the bus is closed.
 */
#include <platform/dbus.hpp>

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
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

#include <platform/dbus_module.hpp>
#include <platform/library.hpp>
#include <util/check.hpp>

namespace qd::platform::dbus {

namespace asio = boost::asio;

namespace {

constexpr const char* DAEMON = "org.freedesktop.DBus";
constexpr const char* DAEMON_PATH = "/org/freedesktop/DBus";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";
constexpr const char* FAILED = "org.freedesktop.DBus.Error.Failed";

// ---- the module: sdbus-c++ behind platform/dbus_module.hpp, opened with the first connection ----

struct module_table {
    // Stays null unless the library, its entry point and a matching version were all found; the
    // rest of the code tests this pointer, not the text in failure.
    const qd_bus_api* api = nullptr;
    std::string failure;
};

// The module lies beside the executable. Linking sdbus-c++ instead would load it, libsystemd and
// the compression and crypto libraries those need at every start, and only the Bluetooth
// receiver talks to the bus.
const module_table& module() {
    // Runs once, at the first use, and the result is kept for the life of the process, so a load
    // that failed is not tried again.
    static const module_table table = [] {
        module_table t;
        std::error_code ec;
        auto dir = std::filesystem::canonical("/proc/self/exe", ec).parent_path();
        if (ec || dir.empty()) {
            // A bare name would send the loader through the system's library paths.
            t.failure = std::string(QD_BUS_MODULE) + ": the program's directory is unknown";
            return t;
        }
        const std::string path = (dir / QD_BUS_MODULE).string();
        platform::library lib(path.c_str());
        const qd_bus_api* (*entry)() = nullptr;
        lib.find(entry, QD_BUS_MODULE_ENTRY);
        // The version is compared before any function of the table is used. On a mismatch the
        // pointer is cleared again, since a table of another version may be laid out differently.
        if (entry && (t.api = entry()) && t.api->version != QD_BUS_API_VERSION) {
            lib.fail(path + " is of another version");
            t.api = nullptr;
        }
        t.failure = lib.failure();
        return t;
    }();
    return table;
}

const qd_bus_api& api() {
    // Every caller holds a connection, which is only made once the module is there.
    QD_CHECK(module().api != nullptr);
    return *module().api;
}

// A failure the module reported, as the error the whole client throws.
struct status : qd_bus_status {
    // Both texts start as null, so a status that no call filled in frees nothing, and failure()
    // falls back to FAILED with an empty message.
    status() : qd_bus_status{nullptr, nullptr} {}
    // The texts belong to this object; a copy would free them a second time.
    status(const status&) = delete;
    status& operator=(const status&) = delete;
    ~status() {
        if (name)
            api().free_text(name);
        if (message)
            api().free_text(message);
    }
    error failure() const { return error(name ? name : FAILED, message ? message : ""); }
};

// The default call_timeout of 25000 ms becomes 25000000. The cast to unsigned expects a duration
// that is not negative.
std::uint64_t usec(std::chrono::milliseconds ms) {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(ms).count());
}

// The pointers lead into the strings of xs, so xs has to outlive the result and stay unchanged
// while it is in use.
std::vector<const char*> c_strings(const std::vector<std::string>& xs) {
    std::vector<const char*> out;
    for (const auto& x : xs)
        out.push_back(x.c_str());
    return out;
}

} // namespace

// ---- registrations ----

// Members of the connection's types, so not in an unnamed namespace.
namespace detail {

// A match rule with its callback, which runs inside the module's dispatch and must not throw:
// it is given the sender and either the arguments or why they could not be read.
struct match {
    using callback =
        std::function<void(const std::string& sender, const json* args, const error* unreadable)>;
    std::unique_ptr<callback> target; // the module's context: kept at one address
    // Null when nothing is registered, as after a move or a reset, and then there is nothing to
    // release.
    qd_bus_match* registration = nullptr;

    match() = default;
    // The source is left with a null registration, so its destructor does not release what has
    // moved here.
    match(match&& o) noexcept
        : target(std::move(o.target)), registration(std::exchange(o.registration, nullptr)) {}
    match& operator=(match&& o) noexcept {
        if (this != &o) {
            // The old registration is released while its own target still exists; overwriting the
            // members first would lose the registration and free the callback under it.
            reset();
            registration = std::exchange(o.registration, nullptr);
            target = std::move(o.target);
        }
        return *this;
    }
    ~match() { reset(); }
    // The registration goes first: the callback is never called without its target.
    void reset() {
        if (registration)
            api().release_match(std::exchange(registration, nullptr));
        target.reset();
    }

    static void on_message(void* ctx, const char* sender, const char* values,
                           const char* error_name, const char* error_message) {
        auto& cb = *static_cast<callback*>(ctx);
        // Parsing with exceptions turned off gives a discarded value for malformed text, so that
        // case joins the one where the module could not read the arguments.
        json args = values ? json::parse(values, nullptr, false) : json();
        if (!values || args.is_discarded()) {
            const error e(error_name ? error_name : FAILED,
                          error_message ? error_message : "unreadable arguments");
            cb(sender, nullptr, &e);
            return;
        }
        cb(sender, &args, nullptr);
    }
};

// A method call's registration with the module: released with its owner.
struct pending_call {
    qd_bus_call* handle = nullptr;
    pending_call() = default;
    pending_call(const pending_call&) = delete;
    pending_call& operator=(const pending_call&) = delete;
    ~pending_call() { reset(); }
    // Keeps the handle: a cancelled call still has to be released, by reset or by the destructor.
    void cancel() {
        if (handle)
            api().cancel_call(handle);
    }
    void reset() {
        if (handle)
            api().release_call(std::exchange(handle, nullptr));
    }
};

} // namespace detail

using detail::match;
using detail::pending_call;

namespace {

// Adds the rule with the bus daemon (a blocking call, the bus's own time-out); throws error.
match add_match(qd_bus* bus, const std::string& rule, std::vector<std::string> arg_types,
                match::callback cb) {
    match out;
    // The callback needs its final address before the registration, because that address is handed
    // to the module as the context.
    out.target = std::make_unique<match::callback>(std::move(cb));
    auto types = c_strings(arg_types);
    status st;
    out.registration = api().add_match(bus, rule.c_str(), types.data(), types.size(),
                                       &match::on_message, out.target.get(), &st);
    // With a null registration, the destructor of out frees the target alone and does not call
    // release_match.
    if (!out.registration)
        throw st.failure();
    return out;
}

} // namespace

// ---- the connection ----

struct call_op;

// Held strongly by the subscription handle and by handlers already posted to the loop; the
// connection's list and the match callback refer to it weakly. A handler that was posted just
// before a cancel thus still finds this object and sees that active is false.
struct subscription::state {
    std::weak_ptr<connection::impl> owner;
    std::string service;
    signal_handler handler;
    match rule;
    // Cleared when the subscription or the connection ends. It is tested when a message arrives
    // and again when the posted handler runs.
    bool active = true;
};

// Lives in a shared_ptr because the handlers of the loop keep weak references and lock them only
// while they run: an outstanding wait does not keep the connection alive.
struct connection::impl : std::enable_shared_from_this<impl> {
    impl(asio::any_io_executor e, options o) : ex(e), opts(std::move(o)), fd(e), timer(e) {}
    ~impl() {
        // The name watches release their rules through the module, so they must go before the bus
        // does. Left to the member destructors, they would go after close_bus.
        owners.clear();
        close_bus();
    }

    asio::any_io_executor ex;
    options opts;
    qd_bus* bus = nullptr;
    asio::posix::stream_descriptor fd;
    asio::steady_timer timer;
    bool open = false;
    // Each flag stands for one outstanding wait or posted pump, so that a second one is not
    // stacked on it.
    bool reading = false, writing = false, pump_posted = false;
    // The time the timer is set for, empty when it is not running; arm() compares against it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Keeps a started call alive until its posted completion erases it. The module is given only a
    // raw pointer to the call_op, so an entry must not be dropped earlier.
    std::set<std::shared_ptr<call_op>> calls;
    // Weak, so the list does not prolong a subscription; expired entries are swept out when one is
    // cancelled on an open connection.
    std::vector<std::weak_ptr<subscription::state>> subs;
    // Current unique-name owner of each well-known name that signals are taken from.
    struct owner_watch {
        std::string owner;
        match changes;
    };
    // An entry stays until the connection ends, even when the last subscription to its service is
    // gone.
    std::map<std::string, owner_watch> owners;

    void schedule_pump();
    void pump();
    void arm();
    void lose(const std::string& why);
    void release_all(const error& why);
    void close_bus() {
        if (bus)
            api().close(std::exchange(bus, nullptr));
    }
    const std::string& owner_of(const std::string& service);
    void on_signal(const std::shared_ptr<subscription::state>& s, const std::string& sender,
                   const json* args, const error* unreadable);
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

// One method call in flight. The module's reply callback only records the outcome and posts
// it; the call's registration is released outside the module's dispatch.
struct call_op : std::enable_shared_from_this<call_op> {
    using handler_t = asio::any_completion_handler<void(std::exception_ptr, json)>;
    // Weak, since the connection's set owns this object and a strong pointer back would form a
    // cycle.
    std::weak_ptr<connection::impl> owner;
    asio::any_io_executor ex;
    pending_call pending;
    // Emplaced, never assigned: this Asio's move assignment of the handler recurses.
    std::optional<handler_t> handler;
    // Set by the first outcome. A reply, a cancellation and the loss of the bus can all reach the
    // same call, and the ones that come later are ignored.
    bool done = false;

    // Completes with the outcome; the handler runs later, from the loop.
    void finish(std::exception_ptr e, json values, bool cancel_pending) {
        if (done)
            return;
        done = true;
        // The handler is still there at this point: it is only taken away in the step posted
        // below, and done rules out a second pass. Clearing the slot removes the callback that
        // async_call installed, so a cancellation emitted later does nothing to this call.
        auto slot = asio::get_associated_cancellation_slot(*handler);
        if (slot.is_connected())
            slot.clear();
        // Only tells the module to give up; the release waits for the posted step, because this
        // may be running inside the module's dispatch.
        if (cancel_pending)
            pending.cancel();
        // The posted step holds the call and, if it still exists, the connection, so both last
        // until the handler has run even when the caller has let go of them.
        auto self = shared_from_this();
        auto o = owner.lock();
        asio::post(ex, [self, o, e, values = std::move(values)]() mutable {
            if (o)
                o->calls.erase(self);
            self->pending.reset();
            // The handler is moved out and the member emptied before the invocation, so the call
            // keeps nothing of the caller's while a resumed coroutine runs on from here.
            handler_t h(std::move(*self->handler));
            self->handler.reset();
            std::move(h)(e, std::move(values));
        });
    }

    // Inside the module's dispatch: record and post, nothing more.
    static void on_reply(void* ctx, const char* values, const char* error_name,
                         const char* error_message) {
        auto* op = static_cast<call_op*>(ctx);
        if (op->done)
            return;
        // Null values mark a failed call, whose error name falls back to FAILED when the module
        // gives none.
        if (!values) {
            op->finish(std::make_exception_ptr(error(error_name ? error_name : FAILED,
                                                     error_message ? error_message : "")),
                       nullptr, false);
            return;
        }
        // Text that does not parse ends the call with the parser's error; an exception that
        // escaped would unwind through the module's dispatch.
        try {
            op->finish(nullptr, json::parse(values), false);
        } catch (const std::exception&) {
            op->finish(std::current_exception(), nullptr, false);
        }
    }
};

// Folds requests into one posted pump: three calls started in a row are worked off together.
// Because it is posted, the pump never runs on the caller's stack, which may be inside the
// module's dispatch.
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
    // Cleared first, so that work queued while messages are being processed can post another pump.
    pump_posted = false;
    if (!open)
        return;
    status st;
    int r = 0;
    // A positive result asks for another round, zero means that nothing is left, and a negative
    // one that the connection has failed.
    while ((r = api().process(bus, &st)) > 0) {
        // A callback run by process() may have closed the connection, and bus is null from then
        // on.
        if (!open)
            return;
    }
    if (r < 0) {
        lose(st.failure().what());
        return;
    }
    arm();
}

// Asks the module what it is waiting for and starts the waits that are not outstanding yet. They
// fire once: the handler clears its flag and pumps, and the pump comes back here.
void connection::impl::arm() {
    int bus_fd = -1, events = 0;
    std::uint64_t timeout_usec = UINT64_MAX;
    status st;
    if (api().poll_data(bus, &bus_fd, &events, &timeout_usec, &st) < 0) {
        lose(st.failure().what());
        return;
    }
    auto w = weak_from_this();
    // Started whatever events says, so that incoming data and a dropped connection are noticed.
    // The wait only reports readiness; reading is left to the module.
    if (!reading) {
        reading = true;
        fd.async_wait(asio::posix::stream_descriptor::wait_read, [w](boost::system::error_code ec) {
            if (auto s = w.lock()) {
                s->reading = false;
                // Closing the descriptor ends the wait with an error, and then there is nothing
                // left to pump.
                if (!ec)
                    s->pump();
            }
        });
    }
    // Waited for only when the module asks for it: a socket is writable nearly all the time, and
    // an unconditional wait would keep the loop spinning.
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
    std::optional<std::chrono::steady_clock::time_point> next;
    // UINT64_MAX means no time-out. Other values are absolute times of the steady clock in
    // microseconds: 5000000 is the point five seconds after the clock's epoch, not five seconds
    // from now.
    if (timeout_usec != UINT64_MAX)
        next = std::chrono::steady_clock::time_point(std::chrono::microseconds(timeout_usec));
    // An unchanged deadline leaves the running timer alone, also when there is none.
    if (next == deadline)
        return;
    deadline = next;
    // Ends the wait for the former deadline with an error, which its handler ignores.
    timer.cancel();
    if (!next)
        return;
    timer.expires_at(*next);
    timer.async_wait([w](boost::system::error_code ec) {
        if (auto s = w.lock(); s && !ec) {
            // Forgotten once the timer has fired; otherwise arm() would take the same time, met
            // again, for one that is still being waited for and return without a timer.
            s->deadline.reset();
            s->pump();
        }
    });
}

// Detaches calls, subscriptions and name watches from the module so that the bus can be closed
// next. The callers set open to false beforehand, which keeps new calls and pumps from starting.
void connection::impl::release_all(const error& why) {
    auto err = std::make_exception_ptr(why);
    // The copy holds the calls for the length of the loop; the entries of the set itself are left
    // to the posted completions.
    auto pending = calls;
    for (auto& c : pending) {
        // Does nothing for a call that has finished already, but such a call may still be waiting
        // for its posted step with the registration in place, so the reset below is needed either
        // way.
        c->finish(err, nullptr, true);
        c->pending.reset(); // before the module's connection goes
    }
    for (auto& w : subs)
        if (auto s = w.lock()) {
            // The subscriber may keep its handle for longer, so the state is marked as ended and
            // the rule released here, while the bus is still open.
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
    // The waits end before the module closes the bus. fd is a duplicate, so closing it leaves the
    // module's own descriptor to close_bus.
    timer.cancel();
    fd.close(ec);
    close_bus();
}

// Asks the daemon once for each name and answers from the map afterwards, where the watch keeps
// the owner current. The first lookup of a well-known name blocks for two requests, the match rule
// and the query for the owner.
const std::string& connection::impl::owner_of(const std::string& service) {
    if (auto it = owners.find(service); it != owners.end())
        return it->second.owner;
    owner_watch w;
    // A name such as :1.42 is a unique name: it belongs to one connection for good and is its own
    // owner, so it needs no watch.
    if (!service.starts_with(":")) {
        auto rule = "type='signal',sender='" + std::string(DAEMON) + "',path='" + DAEMON_PATH +
                    "',interface='" + DAEMON + "',member='NameOwnerChanged',arg0='" + service + "'";
        // The watch comes before the query, so a change of owner that falls between the two still
        // arrives as a signal. The callback may hold this, because the rule lives in owners and is
        // released before the connection's data goes.
        w.changes = add_match(
            bus, rule, {"s", "s", "s"},
            [this, service](const std::string& sender, const json* args, const error* unreadable) {
                try {
                    if (unreadable)
                        throw *unreadable;
                    // The arguments are the name, its old owner and its new one. An empty new
                    // owner means the name was given up, and on_signal drops everything until it
                    // is taken again.
                    if (sender == DAEMON && (*args)[0] == service)
                        owners[service].owner = (*args)[2].get<std::string>();
                } catch (const std::exception& e) {
                    handler_error(e.what());
                } catch (...) {
                    handler_error("unknown error");
                }
            });
        status st;
        if (char* owner = api().get_name_owner(bus, service.c_str(), &st)) {
            w.owner = owner;
            api().free_text(owner);
        } else {
            w.owner.clear(); // no owner yet; NameOwnerChanged tells when one comes
        }
    } else {
        w.owner = service;
    }
    // Messages that came in during the blocking requests may have been read from the descriptor
    // already, and a wait for it to become readable would not announce those.
    schedule_pump();
    // A std::map leaves its nodes in place, so the reference holds while other names are added,
    // until owners is cleared.
    return owners.emplace(service, std::move(w)).first->second.owner;
}

void connection::impl::on_signal(const std::shared_ptr<subscription::state>& s,
                                 const std::string& sender, const json* args,
                                 const error* unreadable) {
    if (!s->active)
        return;
    // A message on the bus carries the unique name of its sender, so it is compared with the
    // tracked owner and not with the service name. As long as the service has no owner, nothing
    // passes.
    auto it = owners.find(s->service);
    if (it == owners.end() || it->second.owner.empty() || sender != it->second.owner)
        return;
    // Comes after the check of the sender, so that unreadable signals from other connections are
    // not reported.
    if (unreadable) {
        handler_error(unreadable->what());
        return;
    }
    // The arguments are copied, since args points to a local of on_message that is gone when the
    // handler runs.
    asio::post(ex, [s, args = *args, w = weak_from_this()] {
        // The subscription may have ended between the post and this point.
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

// Starts a method call for any completion token. The arguments are moved into the initiation,
// because a token such as use_awaitable may run it after this function has returned. Failures to
// start also go through call_op::finish, so the handler is never invoked from within the
// initiation.
template <typename Token>
auto async_call(std::shared_ptr<connection::impl> c, std::string service, std::string path,
                std::string iface, std::string member, std::vector<std::string> args,
                std::vector<std::string> reply_types, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, json)>(
        [c, service = std::move(service), path = std::move(path), iface = std::move(iface),
         member = std::move(member), args = std::move(args),
         reply_types = std::move(reply_types)](auto handler) mutable {
            auto op = std::make_shared<call_op>();
            op->owner = c;
            op->ex = c->ex;
            op->handler.emplace(std::move(handler));
            // Such a call never enters the set; the posted step alone keeps it alive, and erasing
            // it there finds nothing.
            if (!c->open) {
                op->finish(std::make_exception_ptr(error("org.freedesktop.DBus.Error.Disconnected",
                                                         "the bus connection is closed")),
                           nullptr, false);
                return;
            }
            c->calls.insert(op);
            auto slot = asio::get_associated_cancellation_slot(*op->handler);
            // The slot gets a weak pointer so that it does not prolong the call. Every type of
            // cancellation is treated alike and surfaces as a system_error with operation_aborted,
            // not as a bus error.
            if (slot.is_connected())
                slot.assign([w = std::weak_ptr<call_op>(op)](asio::cancellation_type) {
                    if (auto o = w.lock())
                        o->finish(std::make_exception_ptr(
                                      boost::system::system_error(asio::error::operation_aborted)),
                                  nullptr, true);
                });
            auto a = c_strings(args);
            auto t = c_strings(reply_types);
            status st;
            op->pending.handle =
                api().call(c->bus, service.c_str(), path.c_str(), iface.c_str(), member.c_str(),
                           a.data(), a.size(), t.data(), t.size(), usec(c->opts.call_timeout),
                           &call_op::on_reply, op.get(), &st);
            if (!op->pending.handle)
                op->finish(std::make_exception_ptr(st.failure()), nullptr, true);
            // The pump ends in arm(), which takes up the new call's time-out and any wish of the
            // module to write.
            c->schedule_pump();
        },
        token);
}

} // namespace

bool client_library_available() {
    return module().api != nullptr;
}

std::string client_library_failure() {
    return module().api ? std::string() : module().failure;
}

std::shared_ptr<connection> connection::open(asio::any_io_executor ex, options opts) {
    // From here on the code relies on the module being loaded; api() checks it instead of
    // reporting it.
    if (!client_library_available())
        throw error(FAILED, module().failure);
    auto i = std::make_shared<impl>(ex, std::move(opts));
    status st;
    i->bus = api().open(i->opts.address.c_str(), usec(i->opts.daemon_timeout), &st);
    if (!i->bus)
        throw st.failure();
    int bus_fd = -1, events = 0;
    std::uint64_t timeout_usec = 0;
    status pst;
    // The stream descriptor closes what it holds, so it gets a duplicate; given the module's own
    // number, both sides would close the same descriptor.
    const int dup = api().poll_data(i->bus, &bus_fd, &events, &timeout_usec, &pst) < 0 || bus_fd < 0
                        ? -1
                        : ::dup(bus_fd);
    // Throwing destroys i, and its destructor closes the bus: it goes by the bus pointer, not by
    // open, which is still false.
    if (dup < 0)
        throw error(FAILED, "cannot duplicate the bus descriptor");
    i->fd.assign(dup);
    i->open = true;
    // Without this first pump no wait would be armed and nothing would watch the descriptor.
    i->schedule_pump();
    return std::shared_ptr<connection>(new connection(i));
}

connection::~connection() {
    // The impl can outlive this object, since a coroutine or a posted completion may hold it, so
    // the bus is closed here and not left to the impl's destructor.
    close();
}

bool connection::is_open() const {
    return impl_->open;
}

// Keeps the order of lose(): open is cleared, registrations are released, the waits end and the
// bus goes last. Calls still waiting get their error through the loop, after this has returned.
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

// Takes the impl and the strings by value, so the coroutine's frame owns what it needs even when
// the connection object is gone before it resumes.
asio::awaitable<std::string> do_introspect(std::shared_ptr<connection::impl> c, std::string service,
                                           std::string path) {
    // The lists are built outside the awaited call: this GCC cannot keep a braced list there.
    std::vector<std::string> args, reply_types(1, "s");
    auto values =
        co_await async_call(c, std::move(service), std::move(path), INTROSPECTABLE, "Introspect",
                            std::move(args), std::move(reply_types), asio::use_awaitable);
    // at(0) throws when the reply holds no value, and the awaiting caller gets that exception.
    co_return values.at(0).get<std::string>();
}

asio::awaitable<json> do_get_property(std::shared_ptr<connection::impl> c, std::string service,
                                      std::string path, std::string interface, std::string name) {
    // Plain text arguments: no capturing lambda crosses into the coroutine frames.
    std::vector<std::string> args{std::move(interface), std::move(name)}, reply_types(1, "v");
    auto values = co_await async_call(c, std::move(service), std::move(path), PROPERTIES, "Get",
                                      std::move(args), std::move(reply_types), asio::use_awaitable);
    co_return std::move(values.at(0));
}

} // namespace

// An ordinary function around the coroutine: impl_ is copied now, so the awaitable does not depend
// on this object when it is awaited later.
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
    s->handler = std::move(handler);
    // Called for its entry in owners, without which on_signal would drop every signal of the
    // service.
    impl_->owner_of(service);
    auto rule = "type='signal',sender='" + service + "',path='" + path + "',interface='" +
                interface + "',member='" + member + "'";
    // A strong pointer in the callback would close a cycle from the state through its rule and
    // callback back to the state, which would then never be freed.
    std::weak_ptr<subscription::state> ws = s;
    // The callback may hold a raw pointer to the impl, because release_all resets this rule before
    // the impl goes. Exceptions end in the callback, since it runs inside the module's dispatch.
    s->rule = add_match(impl_->bus, rule, std::move(arg_types),
                        [c = impl_.get(), ws](const std::string& sender, const json* args,
                                              const error* unreadable) {
                            try {
                                if (auto st = ws.lock())
                                    c->on_signal(st, sender, args, unreadable);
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
    // Assigning ends the subscription held so far; without this test, assigning to itself would
    // cancel it.
    if (this != &o) {
        cancel();
        state_ = std::move(o.state_);
    }
    return *this;
}

void subscription::cancel() {
    if (!state_)
        return;
    // Emptied first, so a second cancel, or the destructor after one, finds nothing to do.
    auto s = std::move(state_);
    s->active = false;
    // On a connection that has ended, release_all has reset the rule already.
    if (auto c = s->owner.lock(); c && c->open) {
        s->rule.reset();
        std::erase_if(c->subs, [&](const auto& w) { return w.expired() || w.lock() == s; });
        c->schedule_pump();
    }
}

// ---- proxies ----

struct proxy::data {
    // Shared by a proxy and the interface proxies made from it, so that the connection and the
    // parsed document last as long as one of them does.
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
    // Becomes const here: interface proxies point into doc, and those pointers hold because its
    // vectors no longer change and data_ travels with them.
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
    // This is not a coroutine, so an unknown property throws at the call itself, before there is
    // anything to await.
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
    // Taken in document order, which has to be the order of the arguments in the message.
    std::vector<std::string> types;
    for (const auto& a : sig->args)
        types.push_back(a.type);
    return data_->bus->subscribe(data_->service, data_->path, info_->name, sig->name,
                                 std::move(types), std::move(handler));
}

} // namespace qd::platform::dbus
