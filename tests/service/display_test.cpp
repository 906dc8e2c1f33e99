// Display control of the real service with "xrandr" faked on its PATH: the mode applied at
// start without holding up the start, the display state, and mode changes remembered per screen.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fakes/fake_tools.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

const char* const LISTING =
    "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
    "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis)\n"
    "   1920x1080     60.00*+  50.00\n"
    "   1280x720      50.00    60.00\n"
    "   1024x768      75.03    60.00\n";
const char* const PROPS = "Screen 0: minimum 320 x 200\n"
                          "HDMI-1 connected primary 1920x1080+0+0\n"
                          "\tEDID:\n"
                          "\t\t00ffffffffffff004c2d0f0a00000000\n"
                          "\t\t2a1b0103803c22782a8ab1a65549a226\n";
// The key under which the service remembers the screen described by PROPS. It belongs to the EDID
// bytes there, so changing them calls for a new value here.
const char* const SCREEN = "edid:3c57982ea2279ad2";

// A request sent whole at once whose answer is read only when the test asks for it.
class sent_request {
public:
    // Connects over the loopback and sends the request in one write, treating a short write as a
    // failure. "Connection: close" asks the service to close after answering, and status() needs
    // that to see the end of the reply.
    sent_request(int port, const std::string& target) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
            throw std::runtime_error("cannot connect");
        const std::string req =
            "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
            throw std::runtime_error("cannot send");
    }
    ~sent_request() { ::close(fd_); }
    // The object owns its descriptor; a copy would close the same number a second time.
    sent_request(const sent_request&) = delete;
    sent_request& operator=(const sent_request&) = delete;

    // Whether any of the answer has come, without waiting.
    bool answered() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // The answer's status, once it has come whole.
    int status() const {
        std::string reply;
        char buf[4096];
        // Blocks until the peer closes or a read fails. It uses the reply up, so a second call
        // would find nothing and return 0.
        for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;)
            reply.append(buf, static_cast<std::size_t>(got));
        // "HTTP/1.1 " takes nine characters, so "HTTP/1.1 200 OK" yields "200" from offset 9. A
        // reply of 12 characters or fewer gives 0.
        return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
    }

private:
    int fd_;
};

class Display : public ::testing::Test {
protected:
    // Fakes and files in home_ must be prepared before this call, because the service queries the
    // screen as it starts. DISPLAY is unset so that the service's own default shows in the tool's
    // recorded environment.
    void start(json display, bool wait_ready = true) {
        service_options o;
        json cfg = quiet_config();
        cfg["display"] = std::move(display);
        o.config = cfg;
        o.env = tools_.service_env();
        o.env["HOME"] = home_.path().string();
        o.env["DISPLAY"] = std::nullopt;
        o.wait_ready = wait_ready;
        svc_ = std::make_unique<service>(o);
    }
    void screen() const {
        tools_.set_output("xrandr-query", LISTING);
        tools_.set_output("xrandr-props", PROPS);
    }
    // Picks the runs that change the mode out of all recorded xrandr runs, by their first
    // argument; "--query" runs are left out.
    std::vector<json> applied() const {
        std::vector<json> out;
        for (const auto& c : tools_.calls("xrandr"))
            if (!c["args"].empty() && c["args"][0] == "--output")
                out.push_back(c["args"]);
        return out;
    }
    json stored_display() const {
        return json::parse(read_file(svc_->dir() / "config.json"))["display"];
    }
    int port() const { return svc_->port(); }

    // Members are destroyed in reverse order, so the service ends before the fakes and the home
    // directory it uses.
    temp_dir home_;
    fake_tools tools_;
    std::unique_ptr<service> svc_;
};

TEST_F(Display, StartAppliesTheRememberedModeWithoutWaitingForTheTool) {
    screen();
    tools_.hold("xrandr-query"); // a display tool that takes its time
    start({{"resolution", ""},
           {"resolutions", {{SCREEN, "1280x720@50.00"}, {"output:DP-2", "auto"}}}});
    // The service listens and answers while the start's query is still running.
    ASSERT_TRUE(tools_.wait_calls("xrandr", 1));
    EXPECT_EQ(http_get(port(), "/api/health").status, 200);
    EXPECT_TRUE(applied().empty());

    tools_.release("xrandr-query");
    ASSERT_TRUE(wait_for([&] { return !applied().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(applied()[0], json({"--output", "HDMI-1", "--mode", "1280x720", "--rate", "50.00"}));
    EXPECT_EQ(tools_.calls("xrandr")[0]["env"]["DISPLAY"], ":0");
    // The remembered value itself is not written again.
    EXPECT_EQ(stored_display()["resolutions"][SCREEN], "1280x720@50.00");
}

TEST_F(Display, StartRemembersTheLegacyOrDefaultChoiceOfANewScreen) {
    screen();
    // With resolution empty in the configuration, the choice comes from this file under HOME. The
    // output name before the colon is not part of the stored value.
    write_file(home_.path() / ".config" / "qd-kiosk-resolution", "HDMI-1: 1024x768@75.03\n");
    start({{"resolution", ""}});
    // A choice is stored only once it has been applied, so when it is in the file, applied() can
    // be read without waiting.
    ASSERT_TRUE(wait_for([&] { return stored_display().contains("resolutions"); }));
    EXPECT_EQ(
        applied(),
        std::vector<json>({json({"--output", "HDMI-1", "--mode", "1024x768", "--rate", "75.03"})}));
    EXPECT_EQ(stored_display()["resolutions"], json({{SCREEN, "1024x768@75.03"}}));
    EXPECT_EQ(stored_display()["resolution"], "");
    EXPECT_EQ(http_get(port(), "/api/display/modes").json_body()["source"], "stored");
}

TEST_F(Display, StartLogsAFailedChangeAndRunsOn) {
    screen();
    tools_.set_exit("xrandr-apply", 1);
    start({{"resolution", "1280x720"}});
    // Waiting for the message first gives the check for "nothing remembered" its meaning, as the
    // attempt is then known to have failed.
    EXPECT_TRUE(svc_->wait_log("xrandr 应用失败（1280x720@60.00）"));
    EXPECT_EQ(http_get(port(), "/api/health").status, 200);
    EXPECT_FALSE(stored_display().contains("resolutions")); // nothing remembered
    EXPECT_EQ(stored_display()["resolution"], "1280x720");
}

TEST_F(Display, StartWithoutTheToolDoesNothing) {
    tools_.remove_tool("xrandr");
    start({{"resolution", "1280x720"}});
    // Without the tool the answer has no output field at all; a working tool that finds no
    // connected screen gives supported true and output null.
    EXPECT_EQ(http_get(port(), "/api/display/modes").body,
              R"({"supported":false,"modes":[],"screen_id":"","configured":"","source":"auto"})");
    EXPECT_EQ(http_json(port(), "POST", "/api/display/apply", json::object()).body,
              R"({"supported":false,"applied":false})");
    const auto r = http_json(port(), "POST", "/api/display/mode", {{"mode", "1280x720"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body()["detail"], "无法访问显示输出（xrandr 不可用）");
    // Read last, so it covers the start and the three requests: a missing tool causes no log line.
    EXPECT_EQ(svc_->log().find("xrandr"), std::string::npos) << svc_->log();
}

TEST_F(Display, ModesAndModeChangesPerScreen) {
    screen();
    start({{"resolution", ""}, {"resolutions", {{"output:DP-9", "800x600"}}}});
    // Another screen's entry turns the legacy value off: the start remembers the default.
    ASSERT_TRUE(wait_for([&] { return stored_display()["resolutions"].contains(SCREEN); }));
    EXPECT_EQ(stored_display()["resolutions"][SCREEN], "1024x768@60.00");
    json state = http_get(port(), "/api/display/modes").json_body();
    EXPECT_EQ(state["supported"], true);
    EXPECT_EQ(state["output"], "HDMI-1");
    EXPECT_EQ(state["modes"].size(), 3u);
    EXPECT_EQ(state["modes"][0],
              json({{"name", "1920x1080"},
                    {"w", 1920},
                    {"h", 1080},
                    {"rates",
                     {{{"rate", "60.00"}, {"current", true}, {"preferred", true}},
                      {{"rate", "50.00"}, {"current", false}, {"preferred", false}}}}}));
    EXPECT_EQ(state["screen_id"], SCREEN);
    EXPECT_EQ(state["configured"], "1024x768@60.00");
    EXPECT_EQ(state["source"], "stored");

    // Forgets the start's run, so that applied() below holds just the change made by this request.
    tools_.clear_calls();
    auto r = http_json(port(), "POST", "/api/display/mode", {{"mode", "1280x720"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body(),
              json({{"ok", true}, {"screen_id", SCREEN}, {"mode", "1280x720@60.00"}}));
    EXPECT_EQ(
        applied(),
        std::vector<json>({json({"--output", "HDMI-1", "--mode", "1280x720", "--rate", "60.00"})}));
    EXPECT_EQ(stored_display()["resolutions"],
              json({{"output:DP-9", "800x600"}, {SCREEN, "1280x720@60.00"}}));
    state = http_get(port(), "/api/display/modes").json_body();
    EXPECT_EQ(state["configured"], "1280x720@60.00");
    EXPECT_EQ(state["source"], "stored");

    tools_.clear_calls();
    // "auto" is stored as a value of its own but changes no mode, and it is reported as an empty
    // configured with source "auto". An apply request then finds nothing to do.
    r = http_json(port(), "POST", "/api/display/mode", {{"mode", "auto"}});
    EXPECT_EQ(r.json_body(), json({{"ok", true}, {"screen_id", SCREEN}, {"mode", "auto"}}));
    EXPECT_TRUE(applied().empty());
    state = http_get(port(), "/api/display/modes").json_body();
    EXPECT_EQ(state["configured"], "");
    EXPECT_EQ(state["source"], "auto");
    EXPECT_EQ(http_json(port(), "POST", "/api/display/apply", json::object()).body,
              R"({"supported":true,"applied":false})");

    // A well-formed mode that the listing lacks gives 400, while a missing or non-string mode
    // gives 422.
    r = http_json(port(), "POST", "/api/display/mode", {{"mode", "640x480"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body()["detail"], "不支持的分辨率：640x480");
    EXPECT_EQ(http_json(port(), "POST", "/api/display/mode", json::object()).status, 422);
    EXPECT_EQ(http_json(port(), "POST", "/api/display/mode", {{"mode", 5}}).status, 422);

    tools_.set_exit("xrandr-apply", 1);
    r = http_json(port(), "POST", "/api/display/mode", {{"mode", "1920x1080"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json_body()["detail"], "xrandr 应用失败（1920x1080@60.00）");
    // The failed change leaves the earlier "auto" in place.
    EXPECT_EQ(stored_display()["resolutions"][SCREEN], "auto");

    // A screen without an EDID is remembered under its output name.
    tools_.clear("xrandr-apply");
    tools_.clear("xrandr-props");
    r = http_json(port(), "POST", "/api/display/mode", {{"mode", "1024x768@75.03"}});
    EXPECT_EQ(r.json_body()["screen_id"], "output:HDMI-1");
    EXPECT_EQ(stored_display()["resolutions"]["output:HDMI-1"], "1024x768@75.03");
    // Drops the mode change's own run, so the single run left comes from the apply request, which
    // takes the mode stored under the output name.
    tools_.clear_calls();
    EXPECT_EQ(http_json(port(), "POST", "/api/display/apply", json::object()).body,
              R"({"supported":true,"applied":true})");
    EXPECT_EQ(
        applied(),
        std::vector<json>({json({"--output", "HDMI-1", "--mode", "1024x768", "--rate", "75.03"})}));
}

// A wedged X server: every run of the display tool hangs. The display requests wait, and the
// rest of the API answers meanwhile.
TEST_F(Display, AHangingToolHoldsUpNoOtherRequest) {
    screen();
    tools_.hold("xrandr-query");
    start({{"resolution", ""}});
    std::vector<std::unique_ptr<sent_request>> waiting;
    // Ten requests stay open at once, so the calls below are answered only if pending display work
    // does not use up what serves the others.
    for (int i = 0; i < 10; ++i)
        waiting.push_back(std::make_unique<sent_request>(port(), "/api/display/modes"));
    // The start's query and at least one request's are running.
    ASSERT_TRUE(tools_.wait_calls("xrandr", 2));

    EXPECT_EQ(http_json(port(), "PUT", "/api/config", {{"data", {{"lyrics", {{"font_size", 60}}}}}})
                  .status,
              200);
    EXPECT_EQ(http_get(port(), "/api/custom-videos").status, 200);
    EXPECT_EQ(http_get(port(), "/api/kiosk/heartbeat").status, 200);
    // Checked after the other answers came, which proves that those did not have to wait for the
    // display requests.
    for (const auto& r : waiting)
        EXPECT_FALSE(r->answered());

    tools_.release("xrandr-query");
    for (const auto& r : waiting)
        EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(http_get(port(), "/api/display/modes").json_body()["screen_id"], SCREEN);
}

// A listing far beyond what any screen prints is a failed run: the tool is stopped, and the
// screen reads as unsupported.
TEST_F(Display, AnEndlessListingIsAFailedRun) {
    // The padding is 2097152 bytes, twice the 1048576 named in the log message. The sleep keeps
    // the fake running after it has printed, so its process goes early only if it is stopped.
    tools_.set_output("xrandr-query", std::string(LISTING) + std::string(2 * 1024 * 1024, ' '));
    tools_.set_sleep("xrandr-query", 60);
    start({{"resolution", ""}});
    EXPECT_EQ(http_get(port(), "/api/display/modes").body,
              R"({"supported":false,"modes":[],"screen_id":"","configured":"","source":"auto"})");
    EXPECT_TRUE(svc_->wait_log("WARNING qd.display: xrandr 执行失败: output passed 1048576 bytes"));
    for (const auto& c : tools_.calls("xrandr"))
        EXPECT_TRUE(wait_for([&] { return process_gone(c["pid"]); }));
}

TEST_F(Display, NoConnectedOutputReadsNoEdid) {
    tools_.set_output("xrandr-query", "Screen 0: minimum 320 x 200\nVGA-1 disconnected\n");
    tools_.set_output("xrandr-props", PROPS);
    start({{"resolution", ""}});
    ASSERT_TRUE(tools_.wait_calls("xrandr", 1)); // the start's query, which finds no screen
    // The start's query must be recorded before the list is cleared, or it could be counted with
    // the request's.
    tools_.clear_calls();
    EXPECT_EQ(
        http_get(port(), "/api/display/modes").body,
        R"({"supported":true,"output":null,"modes":[],"screen_id":"","configured":"","source":"auto"})");
    const auto calls = tools_.calls("xrandr");
    // PROPS is set, so a run asking for it would have been answered; a single "--query" run proves
    // that the service did not ask.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], json({"--query"}));
}

} // namespace
} // namespace qd::test
