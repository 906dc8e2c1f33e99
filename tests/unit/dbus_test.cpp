// The bus client on a private bus of the system kind, driven by a test's own event loop:
// introspection XML as a table, calls and property reads against the fake Bluetooth stack,
// signals taken only from the owner of the name, time-outs, cancellation and a lost bus.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <fakes/fake_bluez.hpp>
#include <platform/dbus.hpp>
#include <support/loop.hpp>

namespace qd {
namespace {

namespace asio = boost::asio;
namespace dbus = platform::dbus;
using json = nlohmann::ordered_json;

// The table checks the child names in document order and the interface count. Doctypes, with or
// without an internal subset, comments and an XML declaration must be stepped over without adding
// a child or an interface.
TEST(DbusIntrospection, ReadsChildrenInterfacesAndMembers) {
    struct row {
        const char* xml;
        std::vector<std::string> children;
        std::size_t interfaces;
    };
    // Children are compared after entity decoding, so x&amp;y in the XML must come out as x&y. The
    // hci1 entry also covers single quotes and a separate closing tag.
    const row rows[] = {
        {"<node/>", {}, 0},
        {"<node></node>", {}, 0},
        {"<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
         "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
         "<!-- generated -->\n<node name=\"/org/bluez\">\n"
         " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
         "  <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/></method>\n"
         " </interface>\n <node name=\"hci0\"/>\n <node name='hci1'></node>\n</node>\n",
         {"hci0", "hci1"},
         1},
        // grandchildren are not children; a node without a name is passed over
        {"<node><node name=\"a\"><node name=\"deep\"/></node><node/><node name=\"b\"/></node>",
         {"a", "b"},
         0},
        {"<?xml version=\"1.0\"?><node><node name=\"x&amp;y\" /></node>", {"x&y"}, 0},
        {"<!DOCTYPE node [ <!ENTITY e \"v\"> ]><node><node name=\"dev_AA\"/></node>",
         {"dev_AA"},
         0},
    };
    for (const auto& r : rows) {
        auto n = dbus::parse_introspection(r.xml);
        EXPECT_EQ(n.children, r.children) << r.xml;
        EXPECT_EQ(n.interfaces.size(), r.interfaces) << r.xml;
    }

    // The second document goes below the counts: members are looked up by name through
    // interface(), property() and signal(), while methods and args are indexed in document order.
    auto n = dbus::parse_introspection(R"(
<node>
  <interface name="org.bluez.MediaPlayer1">
    <property name="Track" type="a{sv}" access="read"/>
    <property name="Shuffle" type="b" access="readwrite"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface" type="s"/>
      <arg name="changed" type="a{sv}"/>
      <arg name="invalidated" type="as"/>
    </signal>
  </interface>
</node>
)");
    ASSERT_EQ(n.interfaces.size(), 2u);
    const auto* player = n.interface("org.bluez.MediaPlayer1");
    // The look-ups return pointers, so ASSERT is used before each dereference that follows. An
    // undeclared member such as Status gives null, not an exception.
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->property("Shuffle"));
    EXPECT_EQ(player->property("Shuffle")->access, "readwrite");
    EXPECT_FALSE(player->property("Status"));
    const auto* changed =
        n.interface("org.freedesktop.DBus.Properties")->signal("PropertiesChanged");
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->args.size(), 3u);
    EXPECT_EQ(changed->args[1].type, "a{sv}");
    // Index 2 is the third argument of Get, the one named value. The signal's arguments carry no
    // direction attribute, so only the method can be used to check it.
    EXPECT_EQ(n.interface("org.freedesktop.DBus.Properties")->methods[0].args[2].direction, "out");
}

// Each row breaks one rule: no root, a root that is not node, an unclosed or mismatched tag, an
// unquoted or unterminated value, an unknown entity, two roots, an unclosed comment. The parser
// must report each as dbus::error, the one type callers have to catch.
TEST(DbusIntrospection, RefusesDocumentsThatAreNotWellFormed) {
    const char* rows[] = {
        "",
        "just text",
        "<interface name=\"a\"/>",
        "<node>",
        "<node><node name=\"a\"></node>",
        "<node></interface>",
        "<node name=a/>",
        "<node name=\"a/>",
        "<node><node name=\"&bogus;\"/></node>",
        "<node/><node/>",
        "<!-- open",
    };
    for (const char* xml : rows)
        EXPECT_THROW(dbus::parse_introspection(xml), dbus::error) << xml;
}

// A bus, the fake on it and a loop of the test's own.
class DbusBus : public ::testing::Test {
protected:
    // Member order matters: the bus must exist before the fake takes its address, and ctx before
    // the runner that refers to it. Destruction runs the other way, so the bus goes last.
    test::private_bus bus;
    test::fake_bluez bluez{bus.address()};
    asio::io_context ctx;
    // Collects the text of exceptions thrown by signal handlers. The callback set in open()
    // captures this, so a connection must not report errors after the fixture is gone.
    std::vector<std::string> handler_errors;
    test::loop_runner runner{ctx};

    // The test's connections are gone by now: what they waited on must have ended with them.
    void TearDown() override { runner.finish(); }

    // The options are taken by value, then the address and the error callback are overwritten. A
    // test can therefore set other fields, such as call_timeout, but not those two.
    std::shared_ptr<dbus::connection> open(dbus::options o = {}) {
        o.address = bus.address();
        o.on_handler_error = [this](const std::string& e) { handler_errors.push_back(e); };
        return dbus::connection::open(ctx.get_executor(), o);
    }

    // Drives the loop until the operation ends and hands back its value. An exception from the
    // coroutine comes out here too, which is what lets the tests wrap run() in EXPECT_THROW.
    template <typename T> T run(asio::awaitable<T> op) { return runner.run(std::move(op)); }

    // For conditions that no single awaitable reports, such as a signal arriving. The ten seconds
    // are only a ceiling: a passing test stops as soon as the condition holds.
    bool run_until(const std::function<bool()>& cond,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return runner.run_until(cond, limit);
    }

    // The three paths nest, so introspecting /org/bluez must list hci0 alone and hci0 must list
    // only dev_AA_BB. The track and its paused state are what the property tests read back.
    void add_phone() {
        bluez.add_adapter("/org/bluez/hci0");
        bluez.add_device("/org/bluez/hci0/dev_AA_BB", "Pixel");
        bluez.add_player("/org/bluez/hci0/dev_AA_BB/player0",
                         {{"Title", "Song"}, {"Artist", "Singer"}, {"Duration", 240000}}, "paused");
    }
};

// One connection is used from start to end, so the test also shows that an error reply to one call
// leaves it usable for the next.
TEST_F(DbusBus, IntrospectsAndReadsProperties) {
    add_phone();
    auto c = open();
    auto root = dbus::parse_introspection(run(c->introspect("org.bluez", "/org/bluez")));
    // Children are names relative to the introspected path, hence hci0 and not /org/bluez/hci0.
    EXPECT_EQ(root.children, std::vector<std::string>{"hci0"});
    auto adapter = dbus::parse_introspection(run(c->introspect("org.bluez", "/org/bluez/hci0")));
    EXPECT_EQ(adapter.children, std::vector<std::string>{"dev_AA_BB"});

    auto track = run(c->get_property("org.bluez", "/org/bluez/hci0/dev_AA_BB/player0",
                                     "org.bluez.MediaPlayer1", "Track"));
    // The variant wrappers are gone and the dictionary is a plain object. An ordered_json object
    // compares with its key order, so the expected keys are alphabetical although the fake was
    // given Title first.
    EXPECT_EQ(track, (json{{"Artist", "Singer"}, {"Duration", 240000}, {"Title", "Song"}}));
    EXPECT_EQ(run(c->get_property("org.bluez", "/org/bluez/hci0/dev_AA_BB", "org.bluez.Device1",
                                  "Connected")),
              json(true));
    // One Get for Track and one for Connected. The count is taken before the failing read below,
    // which would add to it.
    EXPECT_EQ(bluez.count("Get"), 2u);

    // A try block is used instead of EXPECT_THROW because the D-Bus error name has to be checked.
    // ADD_FAILURE covers the path where nothing is thrown.
    try {
        run(c->get_property("org.bluez", "/org/bluez/hci0/dev_AA_BB/player0",
                            "org.bluez.MediaPlayer1", "Nope"));
        ADD_FAILURE() << "no error";
    } catch (const dbus::error& e) {
        EXPECT_EQ(e.name, "org.freedesktop.DBus.Error.UnknownProperty");
    }
    // Two different failures: first the service itself answers with an error, then nobody owns the
    // name and the bus answers with ServiceUnknown. Both must reach the caller as dbus::error.
    bluez.fail_introspect("/org/bluez");
    EXPECT_THROW(run(c->introspect("org.bluez", "/org/bluez")), dbus::error);
    bluez.release_name();
    try {
        run(c->introspect("org.bluez", "/org/bluez/hci0"));
        ADD_FAILURE() << "no error";
    } catch (const dbus::error& e) {
        EXPECT_EQ(e.name, "org.freedesktop.DBus.Error.ServiceUnknown");
    }
}

TEST_F(DbusBus, ProxiesHaveExactlyTheInterfacesOfTheirDocument) {
    add_phone();
    auto c = open();
    // The document is handed in, so building the proxy makes no Introspect call; the zero count
    // further down depends on this. Only Alias is declared, although the device has more
    // properties.
    dbus::proxy p(c, "org.bluez", "/org/bluez/hci0/dev_AA_BB",
                  "<node><interface name=\"org.bluez.Device1\">"
                  "<property name=\"Alias\" type=\"s\" access=\"read\"/></interface></node>");
    EXPECT_EQ(run(p.get_interface("org.bluez.Device1").get("Alias")), json("Pixel"));
    EXPECT_THROW(p.get_interface("org.bluez.MediaPlayer1"), dbus::error);
    // The introspection XML, not the object, decides: Name exists on the bus but not in the XML.
    EXPECT_THROW(run(p.get_interface("org.bluez.Device1").get("Name")), dbus::error);
    // A signal missing from the XML is refused at once, when the handler is registered, rather
    // than leaving a subscription that never fires.
    EXPECT_THROW(p.get_interface("org.bluez.Device1").on_signal("Gone", [](const json&) {}),
                 dbus::error);
    // Only the read of Alias reached the bus. The read of Name was stopped by the proxy, otherwise
    // the count would be 2.
    EXPECT_EQ(bluez.count("Get"), 1u);
    EXPECT_EQ(bluez.count("Introspect"), 0u);
    // The constructor parses the document at once, so an unclosed node fails here and not at the
    // first use.
    EXPECT_THROW(dbus::proxy(c, "org.bluez", "/", "<node>"), dbus::error);
}

// The order of sends carries the proof: foreign signals go out before the genuine one, and each
// later check waits for something that must arrive after the signal expected to be dropped.
TEST_F(DbusBus, SignalsComeOnlyFromTheOwnerOfTheName) {
    add_phone();
    const std::string player = "/org/bluez/hci0/dev_AA_BB/player0";
    auto c = open();
    // Declared before the subscription, whose handler refers to it, so that it outlives the
    // handler at the end of the test.
    std::vector<json> got;
    auto sub =
        c->subscribe("org.bluez", player, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                     {"s", "a{sv}", "as"}, [&](const json& args) { got.push_back(args); });
    // A second fake on the same bus that does not hold org.bluez. It sends the same path,
    // interface and member as the real one, so only the sender tells them apart.
    test::fake_bluez other(bus.address(), false);
    // The service's unique name, learnt from a call it makes.
    run(c->introspect("org.bluez", "/org/bluez"));
    auto me = bluez.calls().back().sender;

    // The first send is a plain signal; the second also names the client's own unique name.
    // Neither may reach the handler.
    other.emit_changed(player, "org.bluez.MediaPlayer1", {{"Status", "playing"}});
    other.emit_changed(player, "org.bluez.MediaPlayer1", {{"Status", "playing"}}, me);
    bluez.set_track_and_status(player, {{"Title", "line"}, {"Album", {{"Nested", 1}}}}, "playing");
    ASSERT_TRUE(run_until([&] { return !got.empty(); }));
    // A bus keeps one sender's messages in order: once the other connection has answered a call,
    // its signals sent before have come and gone.
    run(c->introspect(other.unique_name(), "/"));
    ASSERT_EQ(got.size(), 1u);
    // The arguments arrive as one array: interface, changed values, invalidated names. Nested
    // dictionaries are unwrapped at each level, and the empty list stays an empty array instead of
    // becoming null.
    EXPECT_EQ(got[0], (json{"org.bluez.MediaPlayer1",
                            {{"Status", "playing"},
                             {"Track", {{"Album", {{"Nested", 1}}}, {"Title", "line"}}}},
                            json::array()}));

    // While the fake does not own the name, its signals are not the Bluetooth stack's.
    bluez.release_name();
    // Sent between release and acquire, so it must be dropped. The next signal comes from the same
    // connection and arrives later; if it is the second entry with the value stopped, then paused
    // was filtered and not merely late.
    bluez.emit_changed(player, "org.bluez.MediaPlayer1", {{"Status", "paused"}});
    bluez.acquire_name();
    bluez.emit_changed(player, "org.bluez.MediaPlayer1", {{"Status", "stopped"}});
    ASSERT_TRUE(run_until([&] { return got.size() == 2; }));
    EXPECT_EQ(got[1][1], (json{{"Status", "stopped"}}));

    // After cancel() a signal that still matches must not call the handler, so the count stays at
    // 2 once the later call has been answered.
    sub.cancel();
    bluez.emit_changed(player, "org.bluez.MediaPlayer1", {{"Status", "paused"}});
    run(c->introspect("org.bluez", "/org/bluez")); // answered after the signal
    EXPECT_EQ(got.size(), 2u);
}

// An exception in a handler must go to on_handler_error and no further: it may not end the
// subscription, the connection or the loop that delivers the signals.
TEST_F(DbusBus, HandlerErrorsStopAtTheBoundary) {
    add_phone();
    const std::string player = "/org/bluez/hci0/dev_AA_BB/player0";
    auto c = open();
    int calls = 0;
    auto sub = c->subscribe("org.bluez", player, "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", {"s", "a{sv}", "as"}, [&](const json&) {
                                // The counter goes up before the throw, so the failed delivery
                                // counts as well. Reaching 2 shows that the handler was called
                                // again after it had thrown.
                                if (++calls == 1)
                                    throw std::runtime_error("handler broke");
                            });
    bluez.set_status(player, "playing");
    bluez.set_status(player, "paused");
    ASSERT_TRUE(run_until([&] { return calls == 2; }));
    EXPECT_EQ(handler_errors, std::vector<std::string>{"handler broke"});
    EXPECT_TRUE(c->is_open());
    run(c->introspect("org.bluez", "/org/bluez"));
}

TEST_F(DbusBus, CallsTimeOutAndCanBeCancelled) {
    add_phone();
    // The stalled path receives the call but gives no answer, which leaves the call pending until
    // a time-out or a cancellation ends it.
    bluez.stall("/org/bluez");
    dbus::options o;
    o.call_timeout = std::chrono::milliseconds(200);
    auto c = open(o);
    auto t0 = std::chrono::steady_clock::now();
    try {
        run(c->introspect("org.bluez", "/org/bluez"));
        ADD_FAILURE() << "no time-out";
    } catch (const dbus::error& e) {
        EXPECT_EQ(e.name, "org.freedesktop.DBus.Error.NoReply");
    }
    // The limit is 200 ms; the five-second bound is wide enough for a slow machine yet still shows
    // that the option was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    // A second connection with the default time-out, so that the cancellation and not the 200 ms
    // limit ends this call.
    auto c2 = open();
    asio::cancellation_signal cancel;
    // The slot is bound to the completion token, and co_spawn passes it on to the coroutine. The
    // signal object must outlive the operation that holds its slot.
    auto fut = asio::co_spawn(ctx, c2->introspect("org.bluez", "/org/bluez"),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // The fake has seen two calls, the timed-out one and this one. Waiting for the second makes
    // sure the cancellation hits a call already sent and waiting for its reply.
    ASSERT_TRUE(run_until([&] { return bluez.count("Introspect") == 2; }));
    // Coroutines started by co_spawn react by default to terminal cancellation only, so a weaker
    // type would leave the call waiting.
    cancel.emit(asio::cancellation_type::terminal);
    // The future is polled with a zero wait while the loop runs. Blocking in get() first would
    // stop the loop that has to complete it.
    run_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    try {
        fut.get();
        ADD_FAILURE() << "not cancelled";
    } catch (const boost::system::system_error& e) {
        // Cancellation shows as Asio's operation_aborted, not as dbus::error, so callers can tell
        // their own cancellation from a failure of the bus.
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The connection goes on after a cancelled call.
    bluez.stall("/org/bluez", false);
    EXPECT_FALSE(
        dbus::parse_introspection(run(c2->introspect("org.bluez", "/org/bluez"))).children.empty());
}

TEST_F(DbusBus, LostBusEndsTheConnectionAndFailsWaitingCalls) {
    add_phone();
    bluez.stall("/org/bluez");
    auto c = open();
    auto fut = asio::co_spawn(ctx, c->introspect("org.bluez", "/org/bluez"), asio::use_future);
    // The call must have reached the fake before the bus stops; otherwise the test would cover a
    // failed send and not a lost reply.
    ASSERT_TRUE(run_until([&] { return bluez.count("Introspect") == 1; }));
    bus.stop();
    // The connection has to notice the loss by itself, as the test makes no new call until
    // is_open() is false.
    ASSERT_TRUE(run_until([&] { return !c->is_open(); }));
    run_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_THROW(fut.get(), dbus::error);
    EXPECT_THROW(run(c->introspect("org.bluez", "/org/bluez")), dbus::error);
    // subscribe() throws directly, without run(), because it is an ordinary function. The handler
    // could never be called on a closed connection.
    EXPECT_THROW(c->subscribe("org.bluez", "/", "a.b", "C", {}, [](const json&) {}), dbus::error);
}

// open() is a plain call that fails before it returns, so the loop never has to run. A bus does
// exist here, but the address given leads to no socket.
TEST(DbusConnect, AnAddressWithoutASocketIsTheUnreachableBus) {
    test::private_bus bus;
    asio::io_context ctx;
    dbus::options o;
    o.address = bus.missing_address();
    EXPECT_THROW(dbus::connection::open(ctx.get_executor(), o), dbus::error);
}

} // namespace
} // namespace qd
