// mDNS with a real avahi-daemon on a private system bus inside the test's network namespace:
// players announced with avahi-publish are resolved and go offline on their goodbye or when
// probes fail, and the settings-page advertisement follows start, changes and stop.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <broadcast.hpp>
#include <config.hpp>
#include <discovery.hpp>
#include <fakes/greeter.hpp>
#include <support/loop.hpp>
#include <support/mdns_daemon.hpp>
#include <support/parts.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// The suite's bus and avahi-daemon; the in-process engines find the bus in the environment.
struct daemons : mdns_daemons {
    void start() {
        mdns_daemons::start({"avahi-publish", "avahi-browse"});
        if (skip_reason().empty())
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus().c_str(), 1);
    }
    void stop() {
        mdns_daemons::stop();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
};

daemons& the_daemons() {
    static daemons d;
    return d;
}

// One announcement, withdrawn (with its goodbye) when the object goes.
class announcement {
public:
    explicit announcement(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"avahi-publish", "-s"};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = spawn_logged(all, dir_.path() / "out");
        established_ = wait_for([&] {
            return read_file(dir_.path() / "out").find("Established") != std::string::npos;
        });
    }
    ~announcement() { withdraw(); }
    bool established() const { return established_; }
    void withdraw() { end_process(pid_); }

private:
    temp_dir dir_;
    pid_t pid_ = -1;
    bool established_ = false;
};

json discovery_config(json extra = json::object()) {
    json cfg = quiet_config();
    cfg["discovery"] = {{"enabled", true}, {"scan_on_start", false}, {"probe_interval_s", 3600}};
    cfg["discovery"].update(extra);
    return cfg;
}

// avahi-browse writes names with "\DDD" decimal escapes.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit((unsigned char)s[i + 1])) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// What avahi-browse sees of "_http._tcp": the instance names ("+" lines), and with `resolved`
// "name|host|port|txt" for each instance that resolves ("=" lines).
std::vector<std::string> browse_http(bool resolved = true) {
    std::vector<std::string> out;
    std::string text = shell_output(std::string("timeout 5 avahi-browse -p -t ") +
                                    (resolved ? "-r " : "") + "_http._tcp 2>/dev/null");
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] != (resolved ? '=' : '+'))
            continue;
        std::vector<std::string> f;
        std::size_t s = 0;
        for (int i = 0; i < 9; ++i) {
            auto semi = line.find(';', s);
            f.push_back(line.substr(s, semi - s));
            s = semi == std::string::npos ? line.size() : semi + 1;
        }
        f.push_back(line.substr(s));
        out.push_back(resolved ? unescape(f[3]) + "|" + f[6] + "|" + f[8] + "|" + f[9]
                               : unescape(f[3]));
    }
    return out;
}

bool browse_has(const std::string& needle, bool resolved = true) {
    for (const auto& l : browse_http(resolved))
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// The names of a process's threads, as the kernel has them.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = read_file(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        out.push_back(comm);
    }
    return out;
}

json advertised_config(const std::string& name) {
    json cfg = discovery_config();
    cfg["broadcast"] = {{"enabled", true}, {"name", name}};
    return cfg;
}

class Mdns : public ::testing::Test {
protected:
    static void SetUpTestSuite() { the_daemons().start(); }
    static void TearDownTestSuite() { the_daemons().stop(); }
    void SetUp() override {
        if (!the_daemons().skip_reason().empty())
            GTEST_SKIP() << "no mDNS daemon in this run: " << the_daemons().skip_reason();
    }
};

TEST_F(Mdns, AnnouncedPlayersAreResolvedAndLeaveOnGoodbye) {
    service_options o;
    o.config = discovery_config();
    service s(o);
    ASSERT_TRUE(s.wait_log("播放器自动发现已开启（浏览 _http._tcp.local.）")) << s.log();
    announcement other({"Other", "_http._tcp", "8090", "app=other"});
    announcement caps({"Caps", "_http._tcp", "8090", "app=TL_LRC_PLAYER"});
    announcement bare({"Bare", "_http._tcp", "8091", "app=tl_lrc_player", "ws_port=letters"});
    announcement stage({"Stage Left", "_http._tcp", "8090", "app=tl_lrc_player", "ws_port=9000",
                        "id=dev-1", "name=Stage"});
    ASSERT_TRUE(stage.established());
    // Loopback is all this namespace has and it has no primary address, so 127.0.0.1 stays.
    EXPECT_TRUE(s.wait_log("发现播放器: Stage (127.0.0.1:9000)")) << s.log();
    EXPECT_TRUE(s.wait_log("发现播放器: Bare (127.0.0.1:8082)")) << s.log();
    stage.withdraw();
    EXPECT_TRUE(s.wait_log("播放器下线（mDNS goodbye）: Stage Left._http._tcp.local.")) << s.log();
    EXPECT_EQ(s.log().find("发现播放器: Other"), std::string::npos);
    EXPECT_EQ(s.log().find("发现播放器: Caps"), std::string::npos);
    EXPECT_EQ(s.log().find("解析播放器服务失败"), std::string::npos) << s.log();
}

TEST_F(Mdns, ProbesTakeASilentPlayerOffline) {
    service_options o;
    o.config = discovery_config({{"probe_interval_s", 1}, {"probe_misses", 1}});
    service s(o);
    auto player = std::make_unique<greeter>("127.0.0.1", 0, greeter::hello("Probe", "probe-1"));
    announcement a({"Probe", "_http._tcp", "8090", "app=tl_lrc_player",
                    "ws_port=" + std::to_string(player->port()), "id=probe-1", "name=Probe"});
    ASSERT_TRUE(s.wait_log("发现播放器: Probe")) << s.log();
    player.reset();
    EXPECT_TRUE(s.wait_log("播放器探活失败 1 次，判离线: Probe")) << s.log();
}

// The start-up scan belongs to discovery: the service's finish during the scan ends it and waits
// for its end, and nothing of discovery is left to run afterwards.
TEST_F(Mdns, FinishEndsTheStartUpScanAndWaitsForIt) {
    namespace asio = boost::asio;
    temp_dir dir;
    write_file(dir.path() / "config.json", json{{"discovery",
                                                 {{"enabled", true},
                                                  {"scan_on_start", true},
                                                  {"probe_interval_s", 3600},
                                                  // A type nobody announces: the other tests'
                                                  // players stay out of it.
                                                  {"service_type", "_qd-none._tcp.local."},
                                                  {"scan_cidr", "127.0.0.2/32"}}}}
                                               .dump());
    parts parts(dir.path() / "config.json");
    // Takes connections and never answers a WebSocket upgrade: the scan's verification of this
    // address waits out its whole open limit.
    asio::ip::tcp::acceptor silent(
        parts.loop, {asio::ip::make_address("127.0.0.2"), discovery::DEFAULT_WS_PORT});
    std::vector<asio::ip::tcp::socket> taken;
    std::function<void()> accept_next = [&] {
        silent.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket sock) {
            if (ec)
                return;
            taken.push_back(std::move(sock));
            accept_next();
        });
    };
    accept_next();
    auto events = parts.bus.subscribe();

    discovery::discovery_service svc(parts.ctx);
    bool finished = false;
    loop_runner runner(parts.loop, &parts.tasks);
    svc.on_start();
    // The probe's connection, then the verification's, which now waits for its greeting.
    ASSERT_TRUE(runner.run_until([&] { return svc.scanning() && taken.size() >= 2; }));
    asio::co_spawn(parts.loop, svc.on_finish(), [&](std::exception_ptr) { finished = true; });
    ASSERT_TRUE(runner.run_until([&] { return finished; }));
    EXPECT_FALSE(svc.scanning()) << "the scan ended within the finish";
    EXPECT_FALSE(events->try_next()) << "a cancelled scan publishes nothing";

    silent.close();
    taken.clear();
    // What is left of the test's own work; discovery has none.
    runner.finish();
    EXPECT_FALSE(events->try_next()) << "nothing of discovery ran after its finish";
    EXPECT_FALSE(svc.started);
}

TEST_F(Mdns, AdvertiserFollowsItsSettingsWithoutRaces) {
    namespace asio = boost::asio;
    temp_dir dir;
    parts parts(dir.path() / "config.json");
    broadcast::advertiser advertiser(parts.ctx);
    auto cfg = [](const std::string& name, const std::string& host) {
        return json{{"broadcast", {{"enabled", true}, {"hostname", host}, {"name", name}}}};
    };
    // The advertiser's operations are awaited on the loop; this runs them until all have ended.
    int running = 0;
    loop_runner runner(parts.loop, &parts.tasks);
    auto begin = [&](std::function<asio::awaitable<void>()> op) {
        ++running;
        asio::co_spawn(parts.loop, std::move(op), [&](std::exception_ptr) { --running; });
    };
    // Each registration waits out the daemon's probing, near a second: a dozen of them in a row
    // take longer than a runner's usual bound.
    auto run_all = [&] {
        ASSERT_TRUE(runner.run_until([&] { return running == 0; }, std::chrono::seconds(90)));
    };
    // The loopback-only namespace has no address for a host name of our own, so an instance
    // under "stage-pc.local" is listed but does not resolve; the daemon's own name does.
    write_file(dir.path() / "config.json", cfg("QD Test", "Stage-PC.local").dump());
    begin([&] { return advertiser.start(9123); });
    run_all();
    EXPECT_TRUE(wait_for([] { return browse_has("QD Test", false); }))
        << ::testing::PrintToString(browse_http(false));

    // Starts, changes and stops from several tasks at once leave one consistent state.
    for (int i = 0; i < 4; ++i)
        begin([&, i]() -> asio::awaitable<void> {
            for (int k = 0; k < 3; ++k) {
                co_await advertiser.apply(cfg("QD Race " + std::to_string((i + k) % 2), ""));
                if (k == 1)
                    co_await advertiser.stop();
                if (i == 0)
                    co_await advertiser.start(9124);
            }
        });
    run_all();
    begin([&] { return advertiser.apply(cfg("QD Final", "")); });
    run_all();
    EXPECT_TRUE(wait_for([] { return browse_has("QD Final|"); }))
        << ::testing::PrintToString(browse_http());
    EXPECT_TRUE(browse_has("|9124|\"path=/settings.html\""))
        << ::testing::PrintToString(browse_http());
    EXPECT_TRUE(wait_for([] { return browse_http(false).size() == 1; }))
        << ::testing::PrintToString(browse_http(false));

    begin([&] { return advertiser.apply(json{{"broadcast", {{"enabled", false}}}}); });
    run_all();
    EXPECT_TRUE(wait_for([] { return browse_http(false).empty(); }))
        << ::testing::PrintToString(browse_http(false));
    begin([&] { return advertiser.stop(); });
    run_all();
    runner.finish();
}

TEST_F(Mdns, AvahiPollThreadsCarryTheirNames) {
    service_options o;
    o.config = advertised_config("QD Names");
    service s(o);
    ASSERT_TRUE(s.wait_log("播放器自动发现已开启")) << s.log();
    ASSERT_TRUE(s.wait_log("局域网广播已开启")) << s.log();
    std::vector<std::string> names;
    EXPECT_TRUE(wait_for([&] {
        names = thread_names(s.pid());
        return std::count(names.begin(), names.end(), "avahi-browse") == 1 &&
               std::count(names.begin(), names.end(), "avahi-announce") == 1;
    })) << ::testing::PrintToString(names);
}

// Last of the suite: it stops the suite's daemon and starts it again. The service says the loss
// and the return once each, announces its settings page again (under the name saved meanwhile),
// keeps the players it knew for the probes to judge, finds one announced after the return, and
// answers all along.
TEST_F(Mdns, FollowsTheDaemonThroughARestart) {
    service_options o;
    o.config = advertised_config("QD Restart");
    service s(o);
    ASSERT_TRUE(s.wait_log("播放器自动发现已开启")) << s.log();
    ASSERT_TRUE(s.wait_log("局域网广播已开启")) << s.log();
    ASSERT_TRUE(wait_for([] { return browse_has("QD Restart", false); }))
        << ::testing::PrintToString(browse_http(false));
    announcement before(
        {"Before", "_http._tcp", "8090", "app=tl_lrc_player", "id=before-1", "name=Before"});
    ASSERT_TRUE(s.wait_log("发现播放器: Before")) << s.log();

    the_daemons().stop_avahi();
    EXPECT_TRUE(s.wait_log("WARNING qd.broadcast: 局域网广播中断")) << s.log();
    EXPECT_TRUE(s.wait_log("WARNING qd.discovery: mDNS 浏览中断")) << s.log();
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
    auto known = [&] {
        json list = http_get(s.port(), "/api/players").json_body();
        for (const auto& p : list["players"])
            if (p["id"] == "before-1")
                return p["online"] == true;
        return false;
    };
    EXPECT_TRUE(known()) << http_get(s.port(), "/api/players").body;
    // A new name while the daemon is away: kept for its return, and nothing more is said. The
    // watcher configures the receiver hub only after the advertiser's apply has ended.
    ASSERT_EQ(http_json(s.port(), "PUT", "/api/config",
                        json{{"data", {{"broadcast", {{"name", "QD Renamed"}}}}}})
                  .status,
              200);
    ASSERT_TRUE(wait_for([&] { return occurrences(s.log(), "receiver hub configured") == 2; }))
        << s.log();

    ASSERT_TRUE(the_daemons().start_avahi()) << the_daemons().avahi_log();
    EXPECT_TRUE(s.wait_log("INFO qd.broadcast: avahi-daemon 已恢复")) << s.log();
    EXPECT_TRUE(s.wait_log("INFO qd.discovery: avahi-daemon 已恢复")) << s.log();
    EXPECT_TRUE(wait_for([] { return browse_has("QD Renamed", false); }))
        << ::testing::PrintToString(browse_http(false));
    announcement after(
        {"After", "_http._tcp", "8090", "app=tl_lrc_player", "id=after-1", "name=After"});
    ASSERT_TRUE(after.established());
    EXPECT_TRUE(s.wait_log("发现播放器: After")) << s.log();
    EXPECT_TRUE(known());
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);

    const std::string log = s.log();
    for (const char* line :
         {"局域网广播中断", "mDNS 浏览中断", "INFO qd.broadcast: avahi-daemon 已恢复",
          "INFO qd.discovery: avahi-daemon 已恢复"})
        EXPECT_EQ(occurrences(log, line), 1u) << line << "\n" << log;
    EXPECT_EQ(occurrences(log, "局域网广播已开启"), 2u) << log;
    EXPECT_EQ(occurrences(log, "局域网广播注册失败"), 0u) << log;
}

TEST(MdnsAbsent, AnUnreachableDaemonLeavesTheServiceRunning) {
    service_options o;
    o.config = discovery_config();
    o.config->at("broadcast")["enabled"] = true;
    o.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/qd-test-bus";
    service s(o);
    // One line, naming the daemon to start.
    EXPECT_TRUE(s.wait_log("ERROR qd.discovery: 播放器自动发现启动失败（不影响其他功能） "
                           "(avahi-daemon 未运行: Daemon not running)\n"))
        << s.log();
    EXPECT_TRUE(s.wait_log("局域网广播注册失败: ")) << s.log();
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
}

// However many settings saves find no daemon, the advertiser says so once; switched off, it
// says so at every change.
TEST(MdnsAbsent, SettingsSavesSayTheMissingDaemonOnce) {
    service_options o;
    o.config->at("broadcast")["enabled"] = true;
    o.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/qd-test-bus";
    service s(o);
    ASSERT_TRUE(s.wait_log("局域网广播注册失败: DaemonUnavailable: ")) << s.log();
    for (const json& change :
         {json{{"name", "QD A"}}, json{{"name", "QD B"}}, json{{"name", "QD B"}},
          json{{"enabled", false}}, json{{"name", "QD C"}}})
        ASSERT_EQ(http_json(s.port(), "PUT", "/api/config", json{{"data", {{"broadcast", change}}}})
                      .status,
                  200);
    // The saves are applied in order: both lines of the last two follow all the others.
    EXPECT_TRUE(wait_for([&] { return occurrences(s.log(), "局域网广播已关闭") == 2; })) << s.log();
    EXPECT_EQ(occurrences(s.log(), "局域网广播注册失败"), 1u) << s.log();
}

} // namespace
} // namespace qd::test
