// The reader task over pseudo-terminals, with short timings: handshake, polling, framing across
// reads, silences, the unplug, the port choice and its cool-downs, disconnects, disable and stop.
// The receiver lives on the fixture's loop thread; the test reaches it there. Runs under
// ThreadSanitizer too (make tsan).
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include <fakes/fake_serial_device.hpp>
#include <serial_receiver.hpp>
#include <support/receiver_fixture.hpp>

namespace qd::serial_receiver {
namespace {

using namespace std::chrono_literals;
using test::fake_serial_device;
using test::fake_sysfs;
using test::wait_for;

// Wraps the settings in the "receiver" section with the receiver enabled. Keys in `extra` are
// written last, so they can also replace `enabled` or `port`.
json port_config(const std::string& port, json extra = json::object()) {
    json rec = {{"enabled", true}, {"port", port}};
    for (auto& [k, v] : extra.items())
        rec[k] = v;
    return json{{"receiver", rec}};
}

std::size_t count_of(const std::vector<std::string>& texts, const std::string& t) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), t));
}

// The receiver belongs to the loop thread, so the helpers wrap each call in `on_loop`, and the
// tests that need other calls do the same. `dev` is declared before `r` and therefore destroyed
// after it: the reader still has its pseudo-terminal while the receiver goes away.
struct SerialReader : test::receiver_fixture {
    fake_serial_device dev;
    std::unique_ptr<receiver> r;

    // The configuration is applied before the start, within one loop call, so the new task finds
    // its port setting in place.
    void start(const json& cfg, options o) {
        r = std::make_unique<receiver>(ctx(), std::move(o));
        on_loop([&] {
            r->configure(cfg);
            r->start();
        });
    }
    void start(const json& cfg) { start(cfg, fast_options(false)); }
    json state() {
        return on_loop([&] { return r->get_state(); });
    }
    void configure(const json& cfg) {
        on_loop([&] { r->configure(cfg); });
    }
    void request_disconnect() {
        on_loop([&] { r->request_disconnect(); });
    }
    // Callers read the state straight after this, so they rely on the stop having finished when it
    // returns.
    void stop() {
        on_loop_co([&] { return r->stop(); });
    }
};

TEST_F(SerialReader, GreetsPollsAndHandshakes) {
    start(port_config(dev.path()));
    ASSERT_TRUE(dev.wait_received("PING"));
    // The count is cumulative for the device's lifetime, not per open. Later tests use it to tell
    // opens apart: the second PING marks the second open.
    ASSERT_TRUE(dev.wait_received("STATUS", 2)) << "STATUS follows on every interval";
    const auto raw = dev.raw_received();
    // `rfind` with position 0 is a prefix test: the greeting and the first poll must be the first
    // bytes written, in this order.
    EXPECT_EQ(raw.rfind("PING\nSTATUS\n", 0), 0u) << raw;
    EXPECT_TRUE(wait_log("已打开 " + dev.path() + " @115200，等待接收器应答…"));
    EXPECT_EQ(state()["port"], dev.path());
    // An open port alone is not a connection; that takes a frame from the device, which is sent
    // next.
    EXPECT_FALSE(state()["connected"].get<bool>());

    // The carriage return is part of what is sent, yet the handshake entry below quotes the line
    // without it.
    dev.send_line("$STATUS:{\"bt\":1,\"seq\":3}\r");
    EXPECT_TRUE(wait_log("接收器握手成功（$STATUS:{\"bt\":1,\"seq\":3}）"));
    EXPECT_TRUE(wait_for([&] { return state()["connected"] == true && state()["bt"] == 1; }));
    auto texts = log_texts();
    // PING is sent once per open, whereas STATUS repeats, so its number depends on timing and has
    // just a lower bound.
    EXPECT_EQ(count_of(texts, "PING"), 1u);
    EXPECT_GE(count_of(texts, "STATUS"), 2u) << "each command is logged as tx";

    // A long handshake text is cut at 48 characters.
    request_disconnect();
    ASSERT_TRUE(dev.wait_received("PING", 2));
    // The line has 7 + 60 = 67 characters, so the entry quotes the prefix and the first 41 of the
    // x characters.
    const std::string long_line = "$LYRIC:" + std::string(60, 'x');
    dev.send_line(long_line);
    EXPECT_TRUE(wait_log("接收器握手成功（" + long_line.substr(0, 48) + "）"));
}

TEST_F(SerialReader, LinesAcrossReadsCrLfAndInvalidBytes) {
    start(port_config(dev.path()));
    ASSERT_TRUE(dev.wait_received("PING"));
    dev.send_line("$PONG");
    ASSERT_TRUE(wait_for([&] { return state()["connected"] == true; }));
    // Without a session the lyrics would be stored but not published, and the check of the history
    // below would find none of them.
    on_loop([&] { r->activate(); });

    // Two of the three bytes of the first character. The rest follows once these have been read,
    // otherwise both writes could arrive in a single read.
    dev.write("$LYRIC:\xe6\xad");
    ASSERT_TRUE(wait_for([&] { return dev.unread() == 0; })) << "the first half read alone";
    dev.write("\x8c\xe8\xaf\x8d\r\n");
    EXPECT_TRUE(wait_for([&] { return state()["lyric"] == "歌词"; }));

    dev.write("$LYRIC:one\n$LYRIC:two\n$LYRIC:bad\xff\n$LYRIC:ta");
    EXPECT_TRUE(wait_for([&] { return state()["lyric"] == "bad\xef\xbf\xbd"; }));
    // Collects the lyric from each published state in order. Polling the current state could miss
    // "one" and "two", which are replaced within the same read.
    auto lyrics = [&] {
        std::vector<std::string> out;
        for (const auto& s : states(history()))
            out.push_back(s["lyric"].get<std::string>());
        return out;
    };
    auto seen = lyrics();
    auto one = std::find(seen.begin(), seen.end(), "one");
    ASSERT_NE(one, seen.end());
    EXPECT_EQ(*(one + 1), "two");
    // Completes the "$LYRIC:ta" that ended the previous write, so a frame's tail also survives
    // between reads at the level of the receiver.
    dev.write("il\n");
    EXPECT_TRUE(wait_for([&] { return state()["lyric"] == "tail"; }));
}

// A device that sends a line without end: the line is dropped with one note, the log and the
// record stay small, and the lines after its line feed are handled again.
TEST_F(SerialReader, ALineWithoutEndIsDroppedOnce) {
    // The long line carries no frame: the link must outlast the time it takes to arrive, or the
    // reader would drop the link and meet the line's rest again on the next open.
    auto o = fast_options(false);
    o.link_timeout_s = 60.0;
    start(port_config(dev.path()), std::move(o));
    ASSERT_TRUE(dev.wait_received("PING"));
    dev.send_line("$PONG");
    ASSERT_TRUE(wait_for([&] { return state()["connected"] == true; }));
    on_loop([&] { r->activate(); });

    const std::string note = "丢弃超长行（超过 1024 字节）";
    dev.write("$LYRIC:");
    // 64 blocks of 16 KiB make a line of 1 MiB. Waiting for each block to be read keeps the
    // pseudo-terminal's limited buffer from filling up.
    for (int i = 0; i < 64; ++i) {
        dev.write(std::string(16 * 1024, 'x'));
        ASSERT_TRUE(wait_for([&] { return dev.unread() == 0; }));
    }
    ASSERT_TRUE(wait_log(note));
    // The first line feed ends the dropped line, and the lyric behind it must be handled as usual
    // although both come in one write.
    dev.write("x\n$LYRIC:after\n");
    EXPECT_TRUE(wait_for([&] { return state()["lyric"] == "after"; }));
    EXPECT_EQ(count_of(log_texts(), note), 1u);
    for (const auto& t : log_texts())
        EXPECT_LE(t.size(), 1024u);
}

TEST_F(SerialReader, UnplugResetsTheLinkAndPublishes) {
    start(port_config(dev.path()));
    ASSERT_TRUE(dev.wait_received("PING"));
    // One report does two jobs: as the first frame it completes the handshake, and its "play"
    // opens the automatic session that the unplug must end.
    dev.send_line("$STATUS:{\"bt\":1,\"avrcp\":1,\"ble\":1,\"auth\":1,\"stream\":\"play\"}");
    ASSERT_TRUE(wait_for([&] { return state()["session"] == "auto"; }));
    dev.unplug();
    ASSERT_TRUE(wait_log("串口已断开"));
    json s = state();
    EXPECT_FALSE(s["connected"].get<bool>());
    for (const char* f : {"bt", "avrcp", "ble", "auth"})
        EXPECT_EQ(s[f], 0) << f;
    EXPECT_EQ(s["stream"], "idle");
    EXPECT_EQ(s["session"], "");
    EXPECT_EQ(s["port"], dev.path()) << "the port stays named";
    auto texts = log_texts();
    // Only the beginning is compared, because the rest of the entry is the system's error text.
    auto read_error = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("读取错误: ", 0) == 0;
    });
    ASSERT_NE(read_error, texts.end());
    // The cause must be logged before the disconnect that follows from it.
    EXPECT_LT(read_error - texts.begin(),
              std::find(texts.begin(), texts.end(), "串口已断开") - texts.begin());
    // One published state has to carry the reset as a whole, not field by field; the port stays in
    // it.
    EXPECT_TRUE(wait_event([&](const json& e) {
        return e.value("kind", "") == "receiver" && e["state"]["connected"] == false &&
               e["state"]["port"] == dev.path() && e["state"]["stream"] == "idle";
    }));
    // The device is gone for good: each attempt now fails to open.
    EXPECT_TRUE(wait_log("打开 " + dev.path() + " 失败: ", true));
}

TEST_F(SerialReader, SilencesEndTheLink) {
    start(port_config(dev.path()));
    ASSERT_TRUE(dev.wait_received("PING"));
    EXPECT_TRUE(wait_log("无 $ 帧，判定非接收器，释放端口")) << "no frame after the open";
    auto texts = log_texts();
    // The entry for a lost link is reserved for ports that had completed the handshake. The same
    // silence after a "$PONG" does log it, as the end of this test shows.
    EXPECT_EQ(count_of(texts, "串口已断开"), 0u) << "a port that never answered is no lost link";

    ASSERT_TRUE(dev.wait_received("PING", 2)) << "a configured port is tried again";
    dev.send_line("just text");
    dev.send_line("$PONG");
    ASSERT_TRUE(wait_for([&] { return state()["connected"] == true; }));
    EXPECT_TRUE(wait_log("超过 1s 无帧，判定断开")); // 0.6 s printed without decimals
    EXPECT_TRUE(wait_log("串口已断开"));
}

TEST_F(SerialReader, AutomaticChoiceByKeywordAndCoolDown) {
    fake_serial_device second; // both stay silent
    fake_sysfs sys(dir() / "sys");
    // Strips the five characters of "/dev/", since a device name in sysfs is relative to that
    // directory. The fake adapters thus carry names such as ttyUSB0 but lead to the
    // pseudo-terminals.
    const auto pts = [](const fake_serial_device& d) { return d.path().substr(5); };
    sys.add_platform_uart("ttyS4", "4", pts(dev)); // holds no keyword
    fake_sysfs::usb_adapter usb;
    usb.name = "ttyUSB0";
    usb.devname = pts(second);
    usb.vid = "1a86";
    usb.pid = "7523";
    sys.add_usb(usb);

    auto o = fast_options(false);
    // A silent port is left out of the choice for this long, which gives the other port its turn
    // before the adapter is eligible again.
    o.port_retry_s = 1.5;
    start(port_config("auto"), o);
    ASSERT_TRUE(second.wait_received("PING")) << "the USB adapter is chosen first";
    // The other port may have had its turn by now; the first open tells the choice.
    auto texts = log_texts();
    auto first_open = std::find_if(texts.begin(), texts.end(),
                                   [](const std::string& t) { return t.rfind("已打开 ", 0) == 0; });
    ASSERT_NE(first_open, texts.end());
    EXPECT_EQ(first_open->rfind("已打开 " + second.path() + " @", 0), 0u) << *first_open;
    // It stays silent: it cools down, and the other port gets its turn.
    ASSERT_TRUE(dev.wait_received("PING"));
    // Both silent and cooling: after the cool-down the USB adapter is tried again.
    EXPECT_TRUE(second.wait_received("PING", 2));
}

TEST_F(SerialReader, AnOpenFailureInTheAutomaticChoiceCoolsThatPortDown) {
    fake_sysfs sys(dir() / "sys");
    // Its device name has no node under /dev, so the adapter is listed as a candidate but cannot
    // be opened.
    fake_sysfs::usb_adapter missing;
    missing.name = "ttyUSB0";
    missing.devname = "qd-test-no-such-port";
    missing.vid = "1a86";
    missing.pid = "7523";
    sys.add_usb(missing);
    // The copy keeps the vendor and product ids, so both adapters match the automatic choice
    // equally; the differing name, device and location make it a second adapter.
    fake_sysfs::usb_adapter present = missing;
    present.name = "ttyUSB1";
    present.devname = dev.path().substr(5);
    present.location = "1-3";
    sys.add_usb(present);

    start(port_config("auto"));
    EXPECT_TRUE(wait_log("打开 /dev/qd-test-no-such-port 失败: No such file or directory"));
    EXPECT_TRUE(dev.wait_received("PING")) << "the next candidate is tried";
}

TEST_F(SerialReader, RefusesATerminalSomeoneUses) {
    dev.hold_as_controlling_terminal();
    // Waits until an open is really refused. Starting the receiver earlier could let it open the
    // port before the other process holds the terminal.
    ASSERT_TRUE(wait_for([&] { return !platform::serial_port::open_line(dev.path(), 115200).fd; }));
    start(port_config(dev.path()));
    EXPECT_TRUE(
        wait_log("打开 " + dev.path() + " 失败: the controlling terminal of process ", true));
    EXPECT_EQ(dev.raw_received(), "") << "not a byte written";
}

TEST_F(SerialReader, DisconnectReconnectsWithTheNewSettings) {
    start(port_config(dev.path()));
    ASSERT_TRUE(dev.wait_received("PING"));
    dev.send_line("$PONG");
    ASSERT_TRUE(wait_for([&] { return state()["connected"] == true; }));

    struct row {
        // Raw JSON, because the setting may hold any type; the second field is the rate that the
        // port must really be opened with.
        json baud;
        std::int64_t opened_at;
    };
    // Fractions are cut (9600.7 gives 9600) and numeric strings are read. Zero, negative numbers,
    // null, words and values above 4000000 fall back to 115200, while 4000000 itself is accepted.
    const row rows[] = {{9600, 9600}, {"9600", 9600},    {9600.7, 9600},
                        {0, 115200},  {nullptr, 115200}, {"x", 115200},
                        {-5, 115200}, {4000001, 115200}, {"4000000", 4000000}};
    // The open at the start of the test has sent the first PING, so the first row waits for the
    // second and the ninth for the tenth.
    std::size_t pings = 1;
    for (const auto& row : rows) {
        configure(port_config(dev.path(), {{"baudrate", row.baud}}));
        // The rate is applied when a port is opened, so the link is ended here to make the reader
        // open it again with the new setting.
        request_disconnect();
        ASSERT_TRUE(dev.wait_received("PING", ++pings)) << row.baud.dump();
        EXPECT_TRUE(wait_log("已打开 " + dev.path() + " @" + std::to_string(row.opened_at) +
                             "，等待接收器应答…"))
            << row.baud.dump();
    }
    auto texts = log_texts();
    EXPECT_GE(count_of(texts, "用户请求断开连接"), std::size(rows));
    EXPECT_EQ(count_of(texts, "串口已断开"), 1u) << "only the first port had answered";
}

TEST_F(SerialReader, DisableEndsTheLinkAndStopEndsTheThread) {
    start(port_config(dev.path()));
    ASSERT_TRUE(dev.wait_received("PING"));
    dev.send_line("$PONG");
    ASSERT_TRUE(wait_for([&] { return state()["connected"] == true; }));
    // Disabling by configuration alone must end the link; the task itself lives on, which the
    // re-enabling below proves without another start.
    configure(json{{"receiver", {{"enabled", false}, {"port", dev.path()}}}});
    ASSERT_TRUE(wait_log("串口已断开"));
    EXPECT_FALSE(state()["connected"].get<bool>());

    configure(port_config(dev.path()));
    ASSERT_TRUE(dev.wait_received("PING", 2));
    dev.send_line("$PONG");
    ASSERT_TRUE(wait_for([&] { return state()["connected"] == true; }));
    const auto before = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(state()["connected"].get<bool>()) << "the clean-up ran before the thread ended";
    // The first entry comes from the disabling above, the second from the stop.
    EXPECT_TRUE(wait_for([&] { return count_of(log_texts(), "串口已断开") == 2; }));

    on_loop([&] { r->start(); }); // a new task after a stop
    EXPECT_TRUE(dev.wait_received("PING", 3));
}

TEST_F(SerialReader, NeverSavesTheConfiguration) {
    std::filesystem::remove(config_file());
    // No file at all: reading a setting on the reader thread must not write the defaults.
    start(port_config(dev.path()));
    ASSERT_TRUE(dev.wait_received("PING"));
    // The event leads to the decision about an automatic session, which depends on a setting and
    // so makes the receiver read its configuration with no file present.
    dev.send_line("$EVT:STREAM_START");
    EXPECT_TRUE(wait_log("自动模式：检测到播放，建立接收器会话"));
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    EXPECT_TRUE(of_kind(history(), "config_changed").empty());
}

TEST_F(SerialReader, AFaultInTheLoopEndsTheAttemptNotTheReader) {
    std::atomic<bool> fail{true};
    bluetooth.claim = [&]() -> bool {
        // `exchange` returns the old value, so the first call throws and every later one answers
        // false.
        if (fail.exchange(false))
            throw std::runtime_error("peer test failed");
        return false;
    };
    start(port_config(dev.path())); // the first status tick decides, and the peer's claim fails
    EXPECT_TRUE(dev.wait_received("PING", 2)) << "the reader went on with a new attempt";
    dev.send_line("$PONG");
    EXPECT_TRUE(wait_for([&] { return state()["connected"] == true; }));
    // The claim holds a reference to the local `fail`. The reader must have ended before the test
    // returns, or it could call the claim with that variable gone.
    stop(); // before `fail` goes
    bluetooth.claim = nullptr;
}

TEST_F(SerialReader, StartTwiceKeepsOneTask) {
    // The device answers by itself, so the link stays up and a second PING could not come from a
    // retry after a silent open.
    dev.answer_ping(true);
    start(port_config(dev.path()));
    on_loop([&] { r->start(); });
    ASSERT_TRUE(dev.wait_received("PING"));
    // Three polls give a second task, had one been started, time to show itself with a PING of its
    // own.
    ASSERT_TRUE(dev.wait_received("STATUS", 3));
    const auto lines = dev.received();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PING"), 1);
}

} // namespace
} // namespace qd::serial_receiver
