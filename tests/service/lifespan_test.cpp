// The start-up and shut-down hook: the order of its steps and the configuration watcher, read
// from the service's own log lines.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/service.hpp"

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

TEST(Lifespan, PortInUseRunsTheShutDownHalf) {
    service first;
    service_options o;
    o.args = {"--port=" + std::to_string(first.port())};
    o.wait_ready = false;
    service s(o);
    ASSERT_EQ(s.wait_exit(), 3) << s.log();
    expect_in_order(s.log(), {"relay client started", "error while attempting to bind",
                              "relay client stopped", "receiver hub stopped"});
}

} // namespace
} // namespace qd::test
