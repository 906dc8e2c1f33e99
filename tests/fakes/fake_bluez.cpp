/*
 * Runs a throwaway dbus-daemon as a child process and, on a thread of its own, an sd-bus
 * connection that answers in the Bluetooth stack's place from a model of JSON values. Each change
 * to the model is a closure that impl::run queues for that thread and waits for, so the model and
 * the connection need no lock; the queue, the stop flag, the unique name and the call record are
 * shared under one mutex. Incoming calls go through on_message, which records them and then
 * answers from the model, refuses them or holds them. The bus has to be running before a fake is
 * constructed on it.
 */
#include <fakes/fake_bluez.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qd::test {

namespace {

constexpr const char* BLUEZ = "org.bluez";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";
constexpr const char* PLAYER = "org.bluez.MediaPlayer1";
constexpr const char* DEVICE = "org.bluez.Device1";
constexpr const char* ADAPTER = "org.bluez.Adapter1";

// The constructor puts the temp directory in place of @DIR@ before a daemon reads this. The open
// policy lets an ordinary user own a name such as org.bluez, which a real system bus would refuse.
const char* BUS_CONFIG =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow send_type="signal"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// sd-bus reports failure as a negative errno and success as zero or more, so -ENOENT while
// starting throws "fake bluez: start: No such file or directory".
void check(int r, const char* what) {
    if (r < 0)
        throw std::runtime_error(std::string("fake bluez: ") + what + ": " + strerror(-r));
}

// Both the declared type (variants, introspection) and the written bytes follow from this one
// mapping, so a new type has to be added here and in append_value together.
std::string signature_of(const json& v) {
    if (v.is_string())
        return "s";
    if (v.is_boolean())
        return "b";
    // Has to come before the signed test, because is_number_integer also holds for unsigned
    // values. 4294967295 still fits "u"; 4294967296 becomes "t". A json made from a C++ int counts
    // as signed and goes out as "i" even when positive.
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= 0xffffffffu ? "u" : "t";
    if (v.is_number_integer())
        return "i";
    if (v.is_number_float())
        return "d";
    if (v.is_object())
        return "a{sv}";
    if (v.is_array())
        return "as";
    // Null ends up here: D-Bus has no type for it.
    throw std::runtime_error("fake bluez: no D-Bus type for " + v.dump());
}

// Appends the bare value, with no variant around it at the top. Objects recurse: {"Track":
// {"Title": "A"}} becomes a dictionary whose entry "Track" holds a variant of type a{sv}, whose
// entry "Title" holds a variant of type s.
void append_value(sd_bus_message* m, const json& v) {
    auto sig = signature_of(v);
    if (sig == "s") {
        check(sd_bus_message_append_basic(m, 's', v.get_ref<const std::string&>().c_str()), "s");
    } else if (sig == "b") {
        // sd-bus reads a 'b' through a pointer to int, so a one-byte bool would be read past its
        // end.
        int b = v.get<bool>();
        check(sd_bus_message_append_basic(m, 'b', &b), "b");
    } else if (sig == "u") {
        auto u = v.get<std::uint32_t>();
        check(sd_bus_message_append_basic(m, 'u', &u), "u");
    } else if (sig == "t") {
        auto t = v.get<std::uint64_t>();
        check(sd_bus_message_append_basic(m, 't', &t), "t");
    } else if (sig == "i") {
        auto i = v.get<std::int32_t>();
        check(sd_bus_message_append_basic(m, 'i', &i), "i");
    } else if (sig == "d") {
        auto d = v.get<double>();
        check(sd_bus_message_append_basic(m, 'd', &d), "d");
    } else if (sig == "a{sv}") {
        check(sd_bus_message_open_container(m, 'a', "{sv}"), "a{sv}");
        for (const auto& [k, x] : v.items()) {
            check(sd_bus_message_open_container(m, 'e', "sv"), "e");
            check(sd_bus_message_append_basic(m, 's', k.c_str()), "key");
            // A variant names its content type when it is opened, before the value is written.
            check(sd_bus_message_open_container(m, 'v', signature_of(x).c_str()), "v");
            append_value(m, x);
            check(sd_bus_message_close_container(m), "v");
            check(sd_bus_message_close_container(m), "e");
        }
        check(sd_bus_message_close_container(m), "a{sv}");
    } else {
        // The element type is fixed to text, so an empty list is valid, while an element that is
        // no text makes get_ref throw.
        check(sd_bus_message_open_container(m, 'a', "s"), "as");
        for (const auto& x : v)
            check(sd_bus_message_append_basic(m, 's', x.get_ref<const std::string&>().c_str()),
                  "as");
        check(sd_bus_message_close_container(m), "as");
    }
}

void append_variant(sd_bus_message* m, const json& v) {
    check(sd_bus_message_open_container(m, 'v', signature_of(v).c_str()), "variant");
    append_value(m, v);
    check(sd_bus_message_close_container(m), "variant");
}

// Takes what follows the last "dev_" and turns underscores into colons:
// "/org/bluez/hci0/dev_AA_BB" gives "AA:BB". A path without "dev_" gives an empty address.
std::string address_of(const std::string& path) {
    auto at = path.rfind("dev_");
    std::string a = at == std::string::npos ? "" : path.substr(at + 4);
    for (auto& c : a)
        if (c == '_')
            c = ':';
    return a;
}

} // namespace

// ---- the bus daemon ----

private_bus::private_bus() {
    std::string text = BUS_CONFIG;
    text.replace(text.find("@DIR@"), 5, dir_.path().string());
    write_file(dir_.path() / "bus.conf", text);
    start();
}

// stop waits for the old daemon to end, so the two never share the socket path. The configuration
// file written by the constructor is used again.
void private_bus::restart() {
    stop();
    start();
}

void private_bus::start() {
    auto conf = dir_.path() / "bus.conf";
    // Clears a socket file left by an earlier daemon. Removing an absent file is no error, which
    // covers the first start.
    std::filesystem::remove(dir_.path() / "system_bus_socket");

    int out[2];
    // Both ends close on exec; the copy that dup2 puts on descriptor 1 does not inherit that flag,
    // so the daemon keeps just its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string arg_conf = "--config-file=" + conf.string();
    std::vector<std::string> args = {"dbus-daemon", arg_conf, "--nofork", "--nopidfile",
                                     "--print-address=1"};
    // Built before the fork, so that the child does not allocate memory, which is risky when the
    // process has other threads. The pointers reach into args, which must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The daemon ends with the test process, however that ends; it holds none of the
        // test's output streams.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Had the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that case.
        if (::getppid() != parent)
            ::_exit(1);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::dup2(out[1], 1);
        ::execvp("dbus-daemon", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in pieces, and each wait lasts at most ten seconds. A printed address
    // means that the daemon is listening, so clients can connect once start returns. If exec
    // fails, the child exits, the pipe closes and read returns 0.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        char buf[256];
        auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, std::size_t(n));
    }
    ::close(out[0]);
    auto nl = line.find('\n');
    if (nl == std::string::npos) {
        // Called from the constructor, a throw here would skip the destructor, so the child has to
        // be ended and reaped first.
        stop();
        throw std::runtime_error("dbus-daemon printed no address");
    }
    // The printed address carries the daemon's GUID, which a restart changes.
    address_ = "unix:path=" + (dir_.path() / "system_bus_socket").string();
}

private_bus::~private_bus() {
    stop();
}

std::string private_bus::missing_address() const {
    return "unix:path=" + (dir_.path() / "no-bus-here").string();
}

void private_bus::stop() {
    // Makes a second stop harmless. The test also matters after a failed fork: kill with pid -1
    // would signal every process the user may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Once reaped, the pid may be given to another process, so it must not be kept.
    pid_ = -1;
}

// ---- the fake Bluetooth stack ----

struct fake_bluez::impl {
    // Test thread and fake thread.
    std::mutex mu;
    // Filled by run and emptied by loop, in order, under mu.
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<call> calls;
    std::string unique;
    int wake = -1;
    std::thread thread;

    // Fake thread only.
    sd_bus* bus = nullptr;
    sd_bus_slot* fallback = nullptr;
    // Object path, then interface, then property name, then value.
    std::map<std::string, std::map<std::string, std::map<std::string, json>>> objects;
    std::set<std::string> failing_introspect;
    // Pairs of path and property; the interface plays no part.
    std::set<std::pair<std::string, std::string>> failing_get;
    std::set<std::string> stalled;
    // Calls left unanswered, each with a reference of its own taken in on_message and given back
    // in release_held.
    std::vector<sd_bus_message*> held;

    void release_held() {
        for (auto* m : held) {
            sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "stalled call released");
            sd_bus_message_unref(m);
        }
        held.clear();
    }

    // Runs f on the fake's thread and returns when it is done, rethrowing in the caller what f
    // threw. The wait is what lets callers capture their arguments by reference. Calling it from
    // the fake's own thread would block forever. The promise is shared because std::function needs
    // a copyable closure.
    void run(std::function<void()> f) {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        {
            std::lock_guard lk(mu);
            queue.push_back([f = std::move(f), done] {
                try {
                    f();
                    done->set_value();
                } catch (...) {
                    done->set_exception(std::current_exception());
                }
            });
        }
        // An eventfd takes writes of eight bytes. Writing after the push ensures that the woken
        // loop finds the closure.
        std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        fut.get();
    }

    void loop(const std::string& address, bool own_name, std::promise<void>& ready) {
        try {
            check(sd_bus_new(&bus), "new");
            check(sd_bus_set_address(bus, address.c_str()), "address");
            // Makes sd_bus_start send the Hello call, through which the daemon assigns the unique
            // name read below.
            check(sd_bus_set_bus_client(bus, 1), "client");
            check(sd_bus_start(bus), "start");
            if (own_name)
                check(sd_bus_request_name(bus, BLUEZ, 0), "request name");
            const char* u = nullptr;
            check(sd_bus_get_unique_name(bus, &u), "unique name");
            {
                std::lock_guard lk(mu);
                unique = u;
            }
            // A fallback at the root receives calls for any path, so objects can come and go in
            // the model without being registered with sd-bus.
            check(sd_bus_add_fallback(bus, &fallback, "/", &impl::on_message, this), "fallback");
            // The promise lives on the constructor's stack and may be gone as soon as this wakes
            // it, so nothing after this may touch it.
            ready.set_value();
        } catch (...) {
            ready.set_exception(std::current_exception());
            if (bus)
                bus = sd_bus_flush_close_unref(bus);
            return;
        }
        while (true) {
            // Messages already read into sd-bus's own queue would not show up in poll, so they are
            // worked off before sleeping.
            while (sd_bus_process(bus, nullptr) > 0) {
            }
            std::deque<std::function<void()>> todo;
            bool stop = false;
            {
                std::lock_guard lk(mu);
                // Taken out under the lock but run without it, so that other threads can go on
                // queueing and reading the record. The stop flag is read in the same step, so
                // closures queued before it still run.
                todo.swap(queue);
                stop = stopping;
            }
            for (auto& f : todo)
                f();
            if (stop)
                break;
            // A closure may have left sd-bus with work to do, so the bus is processed again before
            // the thread sleeps.
            if (!todo.empty())
                continue;
            std::uint64_t until = 0;
            int timeout = -1;
            // The deadline is an absolute monotonic time in microseconds, UINT64_MAX meaning none.
            // The rest is rounded up to milliseconds, 1500 giving 2, since rounding down would
            // wake too early and spin. Without a deadline, -1 waits for an event.
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                std::uint64_t now = std::uint64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
                timeout = until <= now ? 0 : int((until - now + 999) / 1000);
            }
            int events = sd_bus_get_events(bus);
            pollfd p[2] = {{sd_bus_get_fd(bus), short(events < 0 ? POLLIN : events), 0},
                           {wake, POLLIN, 0}};
            ::poll(p, 2, timeout);
            std::uint64_t n;
            // Resets the eventfd, or poll would return at once from then on; being non-blocking,
            // it ends the loop when empty. No closure is lost, because the queue is looked at
            // again before the next poll.
            while (::read(wake, &n, sizeof n) > 0) {
            }
        }
        // The held calls need a live connection for their error replies, which the flush then
        // sends out.
        release_held();
        sd_bus_slot_unref(fallback);
        bus = sd_bus_flush_close_unref(bus);
    }

    void record(sd_bus_message* m, std::string args) {
        // sd-bus gives a null pointer for a header field the message lacks.
        auto str = [](const char* s) { return std::string(s ? s : ""); };
        std::lock_guard lk(mu);
        calls.push_back({str(sd_bus_message_get_sender(m)), str(sd_bus_message_get_path(m)),
                         str(sd_bus_message_get_interface(m)), str(sd_bus_message_get_member(m)),
                         std::move(args)});
    }

    // Returning 0 leaves the message to sd-bus, a positive value marks it as handled. The stall
    // test comes before any look at the method, so it covers whatever is called at that path.
    static int on_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<impl*>(userdata);
        std::uint8_t type = 0;
        sd_bus_message_get_type(m, &type);
        if (type != SD_BUS_MESSAGE_METHOD_CALL)
            return 0;
        std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
        std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
        std::string path = sd_bus_message_get_path(m);
        if (iface == "org.freedesktop.DBus.Peer")
            return 0;
        if (self->stalled.count(path)) {
            self->record(m, "stalled");
            // sd-bus drops its own reference after the handler returns, so a later reply needs
            // this one.
            self->held.push_back(sd_bus_message_ref(m));
            return 1;
        }
        try {
            if (iface == INTROSPECTABLE && member == "Introspect") {
                self->record(m, "");
                return self->introspect(m, path);
            }
            if (iface == PROPERTIES && member == "Get") {
                const char* i = nullptr;
                const char* n = nullptr;
                check(sd_bus_message_read(m, "ss", &i, &n), "read Get");
                self->record(m, std::string(i) + "," + n);
                return self->get(m, path, i, n);
            }
            // Any other method, GetAll and GetManagedObjects included, is recorded and then
            // refused as unknown.
            self->record(m, "");
        } catch (const std::exception& e) {
            // Exceptions must not pass through the C library that called this handler, so they
            // become error replies.
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "%s", e.what());
        }
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod",
                                          "no method %s.%s", iface.c_str(), member.c_str());
    }

    int introspect(sd_bus_message* m, const std::string& path) {
        if (failing_introspect.count(path))
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed",
                                              "introspection of %s refused", path.c_str());
        // The closing slash keeps "/org/bluez/hci1" from matching "/org/bluez/hci10"; the root
        // already ends in one.
        std::string prefix = path == "/" ? "/" : path + "/";
        std::set<std::string> children;
        // Collects the next path element of everything below: asked at "/org/bluez", the object
        // "/org/bluez/hci0/dev_AA" has its next slash at 15, and 15 - 11 leaves the four
        // characters "hci0". Without a further slash the length is huge and substr stops at the
        // end. The set merges repeats.
        for (const auto& [p, _] : objects)
            if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0)
                children.insert(
                    p.substr(prefix.size(), p.find('/', prefix.size()) - prefix.size()));
        auto obj = objects.find(path);
        // A path that merely leads to objects still answers, as does the root of an empty model.
        if (obj == objects.end() && children.empty() && path != "/")
            return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownObject",
                                              "Unknown object '%s'.", path.c_str());
        std::string xml =
            "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
            "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
            " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
            "  <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/>"
            "</method>\n </interface>\n";
        if (obj != objects.end())
            for (const auto& [iname, props] : obj->second) {
                xml += " <interface name=\"" + iname + "\">\n";
                for (const auto& [pname, v] : props)
                    xml += "  <property name=\"" + pname + "\" type=\"" + signature_of(v) +
                           "\" access=\"read\"/>\n";
                xml += " </interface>\n";
            }
        for (const auto& c : children)
            xml += " <node name=\"" + c + "\"/>\n";
        xml += "</node>\n";
        return sd_bus_reply_method_return(m, "s", xml.c_str());
    }

    int get(sd_bus_message* m, const std::string& path, const std::string& iface,
            const std::string& name) {
        // Tested before the lookup, so a read can be made to fail even where no object exists.
        if (failing_get.count({path, name}))
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.Failed", "read of %s refused",
                                              name.c_str());
        auto obj = objects.find(path);
        if (obj == objects.end())
            return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownObject",
                                              "Unknown object '%s'.", path.c_str());
        auto i = obj->second.find(iface);
        if (i == obj->second.end() || !i->second.count(name))
            return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty",
                                              "Unknown property %s.", name.c_str());
        sd_bus_message* reply = nullptr;
        check(sd_bus_message_new_method_return(m, &reply), "reply");
        append_variant(reply, i->second[name]);
        int r = sd_bus_send(bus, reply, nullptr);
        sd_bus_message_unref(reply);
        return r < 0 ? r : 1;
    }

    void emit(const std::string& path, const std::string& iface, const json& changed,
              const std::string& destination) {
        sd_bus_message* s = nullptr;
        check(sd_bus_message_new_signal(bus, &s, path.c_str(), PROPERTIES, "PropertiesChanged"),
              "signal");
        check(sd_bus_message_append_basic(s, 's', iface.c_str()), "iface");
        // Anything but an object, null for instance, is sent as an empty dictionary.
        append_value(s, changed.is_object() ? changed : json::object());
        // The signal's signature is sa{sv}as, so the list of invalidated names has to be there
        // even when empty.
        check(sd_bus_message_open_container(s, 'a', "s"), "invalidated");
        check(sd_bus_message_close_container(s), "invalidated");
        if (!destination.empty())
            check(sd_bus_message_set_destination(s, destination.c_str()), "destination");
        int r = sd_bus_send(bus, s, nullptr);
        // Released before the result is checked, so that a failed send does not leak the message.
        sd_bus_message_unref(s);
        check(r, "send");
    }

    // Updates the model before the signal goes out, so a listener that reads the property back
    // gets the new value. Properties not named in changed keep theirs, and a missing player object
    // is created.
    void change(const std::string& path, const json& changed) {
        auto& props = objects[path][PLAYER];
        for (const auto& [k, v] : changed.items())
            props[k] = v;
        emit(path, PLAYER, changed, "");
    }
};

fake_bluez::fake_bluez(const std::string& bus_address, bool own_name)
    : impl_(std::make_unique<impl>()) {
    // Must exist before the thread starts, since the loop polls it.
    impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::promise<void> ready;
    auto fut = ready.get_future();
    impl_->thread = std::thread(
        [this, bus_address, own_name, &ready] { impl_->loop(bus_address, own_name, ready); });
    try {
        fut.get();
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a thread that was
        // not joined would end the process.
        impl_->thread.join();
        ::close(impl_->wake);
        throw;
    }
}

fake_bluez::~fake_bluez() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stopping = true;
    }
    std::uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    // The loop still runs what was queued, then answers held calls and disconnects. The eventfd
    // may be closed only after that, as the thread polls it.
    impl_->thread.join();
    ::close(impl_->wake);
}

void fake_bluez::add_adapter(const std::string& path) {
    impl_->run([&] {
        // Replaces all properties of this interface at the path and sends no signal; the same
        // holds for devices and players.
        impl_->objects[path][ADAPTER] = {{"Address", "00:1A:7D:DA:71:13"}, {"Powered", true}};
    });
}

void fake_bluez::add_device(const std::string& path, const std::string& alias) {
    impl_->run([&] {
        impl_->objects[path][DEVICE] = {
            {"Alias", alias}, {"Name", alias}, {"Address", address_of(path)}, {"Connected", true}};
    });
}

void fake_bluez::add_player(const std::string& path, const json& track, const std::string& status) {
    impl_->run([&] {
        impl_->objects[path][PLAYER] = {{"Track", track}, {"Status", status}, {"Name", "Music"}};
    });
}

void fake_bluez::remove(const std::string& path) {
    impl_->run([&] {
        std::erase_if(impl_->objects, [&](const auto& kv) {
            // The added slash spares siblings: removing ".../player1" leaves ".../player10" in
            // place. No signal tells listeners, and failure switches set for the path stay set.
            return kv.first == path || kv.first.starts_with(path + "/");
        });
    });
}

void fake_bluez::set_track(const std::string& path, const json& track) {
    impl_->run([&] { impl_->change(path, {{"Track", track}}); });
}

void fake_bluez::set_status(const std::string& path, const std::string& status) {
    impl_->run([&] { impl_->change(path, {{"Status", status}}); });
}

void fake_bluez::set_track_and_status(const std::string& path, const json& track,
                                      const std::string& status) {
    impl_->run([&] { impl_->change(path, {{"Track", track}, {"Status", status}}); });
}

void fake_bluez::emit_changed(const std::string& path, const std::string& interface,
                              const json& changed, const std::string& destination) {
    impl_->run([&] { impl_->emit(path, interface, changed, destination); });
}

void fake_bluez::fail_introspect(const std::string& path, bool fail) {
    impl_->run([&] {
        if (fail)
            impl_->failing_introspect.insert(path);
        else
            impl_->failing_introspect.erase(path);
    });
}

void fake_bluez::fail_get(const std::string& path, const std::string& property, bool fail) {
    impl_->run([&] {
        if (fail)
            impl_->failing_get.insert({path, property});
        else
            impl_->failing_get.erase({path, property});
    });
}

void fake_bluez::stall(const std::string& path, bool stall) {
    impl_->run([&] {
        if (stall) {
            impl_->stalled.insert(path);
        } else {
            impl_->stalled.erase(path);
            // Calls already held get an error rather than a late answer; calls arriving at this
            // path from now on are answered normally.
            impl_->release_held();
        }
    });
}

void fake_bluez::release_name() {
    // The connection stays open, so the objects can still be reached through the unique name.
    impl_->run([&] { check(sd_bus_release_name(impl_->bus, BLUEZ), "release name"); });
}

void fake_bluez::acquire_name() {
    // Without flags the request does not queue behind another owner: a taken name is an error,
    // which run rethrows in the caller.
    impl_->run([&] { check(sd_bus_request_name(impl_->bus, BLUEZ, 0), "request name"); });
}

std::string fake_bluez::unique_name() const {
    std::lock_guard lk(impl_->mu);
    return impl_->unique;
}

std::vector<fake_bluez::call> fake_bluez::calls() const {
    std::lock_guard lk(impl_->mu);
    // A copy, so the caller can go through it while the fake's thread records more calls.
    return impl_->calls;
}

// Stalled and refused calls count as well, since they are recorded before being held or answered.
std::size_t fake_bluez::count(const std::string& member, const std::string& path) const {
    std::lock_guard lk(impl_->mu);
    std::size_t n = 0;
    for (const auto& c : impl_->calls)
        if (c.member == member && (path.empty() || c.path == path))
            ++n;
    return n;
}

void fake_bluez::clear_calls() {
    std::lock_guard lk(impl_->mu);
    impl_->calls.clear();
}

} // namespace qd::test
