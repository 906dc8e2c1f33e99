// The start-up and shut-down hook: the order of its steps and the configuration watcher, read
// from the service's own log lines; the bounded drain of connections at the stop.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <support/media.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// Positions of the needles in the log, in order; fails when one is missing or out of order.
void expect_in_order(const std::string& log, const std::vector<std::string>& needles,
                     std::size_t from = 0) {
    std::size_t at = from;
    for (const auto& n : needles) {
        auto pos = log.find(n, at);
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << n << "\n" << log;
        at = pos + n.size();
    }
}

std::size_t count_of(const std::string& log, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1))
        ++n;
    return n;
}

TEST(Lifespan, StartsBeforeListeningAndStopsInOrder) {
    service s;
    expect_in_order(s.log(), {"Starting QD backend on port 0", "receiver hub configured",
                              "receiver hub started", "relay client configured",
                              "relay client started", "Listening on http://0.0.0.0:"});
    s.send_signal(SIGINT);
    ASSERT_EQ(s.wait_exit(), 130) << s.log();
    expect_in_order(s.log(), {"Shutting down", "relay client stopped", "receiver hub stopped",
                              "Finished server process"});
}

TEST(Lifespan, WatcherConfiguresHubThenRelayOnEverySave) {
    service s;
    ASSERT_TRUE(s.wait_log("relay client started"));
    std::size_t before = count_of(s.log(), "receiver hub configured");
    auto r = http_json(s.port(), "PUT", "/api/config",
                       json{{"data", {{"lyrics", {{"font_size", 60}}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(wait_for([&] { return count_of(s.log(), "relay client configured") >= 2; }));
    std::string log = s.log();
    EXPECT_EQ(count_of(log, "receiver hub configured"), before + 1);
    auto listening = log.find("Listening on");
    expect_in_order(log, {"receiver hub configured", "relay client configured"}, listening);
}

TEST(Lifespan, HalfSentBodyHoldsTheStopNoLongerThanTheDrainBound) {
    service s;
    raw_client stalled(s.port());
    // The answer to the expectation shows that the header is read and the body awaited.
    stalled.send("PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_NE(stalled.read_some(256).find("100 Continue"), std::string::npos);
    stalled.send("{\"data\": ");
    s.send_signal(SIGTERM);
    // The body's own time-out is minutes; the drain ends it within seconds.
    auto status = s.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << s.log();
    EXPECT_EQ(*status, 128 + SIGTERM) << s.log();
    expect_in_order(s.log(), {"Shutting down", "connections still open", "relay client stopped",
                              "Finished server process"});
}

TEST(Lifespan, PortInUseRunsTheShutDownHalf) {
    service first;
    service_options o;
    o.args = {"--port=" + std::to_string(first.port())};
    o.wait_ready = false;
    service s(o);
    ASSERT_EQ(s.wait_exit(), 3) << s.log();
    const std::string port = std::to_string(first.port());
    expect_in_order(s.log(), {"relay client started", "error while attempting to bind",
                              "Port " + port + " is taken", "--port=N or QD_PORT=N",
                              "relay client stopped", "receiver hub stopped"});
}

// Every thread of the running service carries the name its row of the thread list gives, so
// `top -H` tells them apart; the main thread keeps the program's name.
TEST(Lifespan, EveryThreadCarriesItsName) {
    service s;
    ASSERT_EQ(http_get(s.port(), "/api/health").status, 200); // an access line: the log flusher
    ws_client page(s.port(), "/api/monitor");                 // a page: the senders may start
    ASSERT_TRUE(page.read_frame());
    const std::set<std::string> known = {"qd-backend",   "qd-worker",     "display-tool",
                                         "kiosk-tool",   "ws-sender",     "curl loader",
                                         "name-lookup",  "log-flusher",   "shutdown-timer",
                                         "avahi-browse", "avahi-announce"};
    std::map<std::string, int> seen;
    const std::filesystem::path tasks = "/proc/" + std::to_string(s.pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        ++seen[name];
        EXPECT_TRUE(known.count(name)) << "a thread without its name: " << name;
    }
    // ThreadSanitizer's runtime keeps a thread of its own, named after the program.
    std::ifstream maps("/proc/" + std::to_string(s.pid()) + "/maps");
    const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
    const bool tsan_runtime = mapped.find("libtsan") != std::string::npos;
    EXPECT_EQ(seen["qd-backend"], tsan_runtime ? 2 : 1);
    EXPECT_EQ(seen["qd-worker"], 8);
    EXPECT_EQ(seen["display-tool"], 2);
    EXPECT_EQ(seen["kiosk-tool"], 2);
    EXPECT_EQ(seen["log-flusher"], 1);
}

} // namespace
} // namespace qd::test
