// Kiosk control of the real service with the desktop tools faked on its PATH and HOME in a test
// directory: the switching set-up and its refusals, the mode probe and the switch scripts, the
// settings window, the fullscreen state and the heartbeat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <fakes/fake_tools.hpp>
#include <platform/process.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

const char* const NOT_SET_UP = "本机未配置 kiosk.switch_script";
// What bash runs: the script it was handed as descriptor 3, with the arguments after $0.
const char* const SOURCING = ". /dev/fd/3 \"$@\"";

http_result post(int port, const std::string& path,
                 const std::optional<json>& body = json::object()) {
    if (!body)
        return http_call(port, "POST", path);
    return http_json(port, "POST", path, *body);
}

json body_of(const http_result& r) {
    return r.json_body();
}

std::string detail_of(const http_result& r) {
    return r.json_body()["detail"].get<std::string>();
}

// A request sent whole at once from a chosen loopback address, whose answer is read only when
// the test asks for it.
class sent_request {
public:
    sent_request(const char* source, int port, const std::string& text)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
            ::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot send the request");
    }
    ~sent_request() { ::close(fd_); }
    sent_request(const sent_request&) = delete;
    sent_request& operator=(const sent_request&) = delete;

    // Whether any of the answer has come, without waiting.
    bool answered() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // The whole answer, once it has come.
    http_result result() const {
        std::string reply;
        char buf[4096];
        for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;)
            reply.append(buf, static_cast<std::size_t>(got));
        http_result r;
        if (reply.size() > 12)
            r.status = std::stoi(reply.substr(9, 3));
        if (const auto cut = reply.find("\r\n\r\n"); cut != std::string::npos)
            r.body = reply.substr(cut + 4);
        return r;
    }

private:
    int fd_;
};

std::string request_text(const std::string& method, const std::string& path,
                         const std::string& body = "") {
    return method + " " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One request from another loopback address than 127.0.0.1.
http_result post_from(const char* source, int port, const std::string& path) {
    return sent_request(source, port, request_text("POST", path, R"({"playing":true})")).result();
}

class Kiosk : public ::testing::Test {
protected:
    Kiosk() {
        script_ = home_.path() / "bin" / "qd-switch.sh";
        write_file(script_, "#!/bin/bash\n");
        fs::permissions(script_, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read);
    }

    void start(std::map<std::string, std::optional<std::string>> env = {}) {
        service_options o;
        json cfg = quiet_config();
        cfg["kiosk"] = {{"switch_script", script_.string()}};
        o.config = cfg;
        o.env = tools_.service_env();
        o.env["HOME"] = home_.path().string();
        o.env["DISPLAY"] = std::nullopt;
        o.env["XDG_RUNTIME_DIR"] = std::nullopt;
        // The service's temporary files go apart from the test's, where the script lies.
        fs::create_directories(home_.path() / "tmp");
        o.env["TMPDIR"] = (home_.path() / "tmp").string();
        for (auto& [k, v] : env)
            o.env[k] = v;
        svc_ = std::make_unique<service>(o);
    }
    int port() const { return svc_->port(); }
    void session(const std::string& kind) const {
        write_file(home_.path() / ".config" / "qd-kiosk-session", kind);
    }
    void engine(const std::string& kind) const {
        write_file(home_.path() / ".config" / "qd-kiosk-engine", kind);
    }
    void set_script(const json& value) const {
        ASSERT_EQ(http_json(port(), "PUT", "/api/config",
                            {{"data", {{"kiosk", {{"switch_script", value}}}}}})
                      .status,
                  200);
    }

    // The scripts run for real: bash itself takes the fake's place.
    void real_bash() const {
        tools_.remove_tool("bash");
        fs::create_symlink(platform::process::find_program("bash").value(), tools_.tool("bash"));
    }
    // A script that appends its $0 and arguments, one line a run, to `record`.
    static void recording_script(const fs::path& p, const fs::path& record, fs::perms perms) {
        write_file(p,
                   "#!/bin/bash\nprintf '%s %s\\n' \"$0\" \"$*\" >> '" + record.string() + "'\n");
        fs::permissions(p, perms);
    }

    temp_dir home_;
    // The display tool stays away, so its start-up run leaves no record here.
    fake_tools tools_{{"wmctrl", "xprop", "pgrep", "bash", "google-chrome", "firefox"}};
    fs::path script_;
    std::unique_ptr<service> svc_;
};

TEST_F(Kiosk, ScriptsThatAreNotSetUpOrNotSafeStartNothing) {
    start();
    const fs::path upload = svc_->data_dir() / "custom_videos" / "clip.sh";
    write_file(upload, "#!/bin/bash\n");
    fs::permissions(upload, fs::perms::owner_all);
    const fs::path shared = home_.path() / "bin" / "shared.sh";
    write_file(shared, "#!/bin/bash\n");
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_write);
    fs::create_symlink(upload, home_.path() / "bin" / "link.sh");

    session("cage");
    for (const json& value :
         {json(""), json(upload.string()), json(shared.string()), json("bin/qd-switch.sh"),
          json((home_.path() / "bin" / "link.sh").string()), json(home_.path().string()),
          json("~/bin/qd-switch.sh"), json(nullptr)}) {
        set_script(value);
        EXPECT_EQ(http_get(port(), "/api/kiosk/mode").body,
                  R"({"supported":false,"mode":"unknown"})")
            << value;
        for (const char* mode : {"locked", "windowed"}) {
            const auto r = post(port(), "/api/kiosk/mode", json{{"mode", mode}});
            EXPECT_EQ(r.status, 400) << value;
            EXPECT_EQ(detail_of(r), NOT_SET_UP);
        }
        auto r = post(port(), "/api/kiosk/settings-window", std::nullopt);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(detail_of(r), NOT_SET_UP);
        EXPECT_EQ(http_get(port(), "/api/kiosk/fullscreen").body,
                  R"({"ok":false,"reason":"unsupported"})");
        r = post(port(), "/api/kiosk/fullscreen", json{{"action", "on"}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(detail_of(r), NOT_SET_UP);
    }
    EXPECT_TRUE(tools_.calls().empty()) << tools_.calls().size();

    set_script(script_.string());
    EXPECT_EQ(body_of(http_get(port(), "/api/kiosk/mode"))["supported"], true);
}

// What a page can do from any origin: learn where config.json lies, store a value that a shell
// would run, and name that file (or a lyric cache item) as the switch script. Nothing the
// service writes, and no file in a directory it writes into, counts as a switch script.
TEST_F(Kiosk, FilesTheServiceWritesNeverRunAsTheSwitchScript) {
    // The user data directory apart from the program's, so the lyric cache stands on its own.
    start({{"QD_DATA_DIR", (home_.path() / "user-data").string()}});
    const std::string config = http_get(port(), "/api/health").json_body()["config_path"];
    const std::string shell_text = "$(touch " + (home_.path() / "pwned").string() + ")";
    ASSERT_EQ(fs::path(config), svc_->dir() / "config.json");
    ASSERT_EQ(http_json(port(), "PUT", "/api/config",
                        {{"data",
                          {{"lyrics", {{"font_family", shell_text}}},
                           {"kiosk", {{"switch_script", config}}}}}})
                  .status,
              200);
    ASSERT_EQ(http_json(port(), "POST", "/api/lyrics/cache",
                        {{"title", shell_text}, {"lines", {shell_text}}})
                  .status,
              200);
    std::vector<fs::path> cached;
    for (const auto& e : fs::directory_iterator(svc_->dir() / "data" / "lyrics"))
        cached.push_back(e.path());
    ASSERT_EQ(cached.size(), 1u);

    // Scripts an operator might have put beside the program or into the service's temporary
    // and log directories, executable and private: refused for where they lie.
    auto operator_script = [](const fs::path& p) {
        write_file(p, "#!/bin/bash\n");
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    };
    const std::string beside_program = operator_script(svc_->dir() / "switch.sh");
    const std::string in_tmp = operator_script(home_.path() / "tmp" / "switch.sh");
    const std::string in_logs = operator_script(home_.path() / "user-data" / "logs" / "switch.sh");
    // A file of the operator's own that lacks the execute bit.
    const fs::path plain = home_.path() / "bin" / "plain.sh";
    write_file(plain, "#!/bin/bash\n");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);

    for (const std::string& value :
         {config, cached[0].string(), beside_program, in_tmp, in_logs, plain.string()}) {
        if (value != config)
            set_script(value);
        EXPECT_EQ(http_get(port(), "/api/kiosk/mode").body,
                  R"({"supported":false,"mode":"unknown"})")
            << value;
        const auto r = post(port(), "/api/kiosk/mode", json{{"mode", "locked"}});
        EXPECT_EQ(r.status, 400) << value;
        EXPECT_EQ(detail_of(r), NOT_SET_UP);
    }
    // Made executable by hand, config.json still lies beside the program.
    set_script(config);
    fs::permissions(config, fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(post(port(), "/api/kiosk/mode", json{{"mode", "locked"}}).status, 400);
    EXPECT_TRUE(tools_.calls().empty()) << tools_.calls().size();

    set_script(script_.string());
    EXPECT_EQ(post(port(), "/api/kiosk/mode", json{{"mode", "locked"}}).status, 200);
    EXPECT_TRUE(tools_.wait_calls("bash", 1));
}

TEST_F(Kiosk, LightdmSessionProbesTheBrowserAndStartsTheScript) {
    start();
    tools_.set_output("pgrep---kiosk", "100\n200\n");
    tools_.set_output("pgrep-qd-kiosk", "200\n300\n");
    EXPECT_EQ(http_get(port(), "/api/kiosk/mode").body,
              R"({"supported":true,"mode":"locked","session":"lightdm"})");
    const auto probes = tools_.calls("pgrep");
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0]["args"], json({"-f", "--", "--kiosk"}));
    EXPECT_EQ(probes[1]["args"], json({"-f", "--", "qd-kiosk"}));
    EXPECT_FALSE(probes[0]["env"].contains("DISPLAY")); // the service's environment unchanged
    EXPECT_EQ(probes[0]["env"]["HOME"], home_.path().string());

    // "--kiosk" with another profile and "qd-kiosk" without the flag are other processes.
    tools_.set_output("pgrep-qd-kiosk", "300\n");
    EXPECT_EQ(body_of(http_get(port(), "/api/kiosk/mode"))["mode"], "windowed");
    tools_.clear("pgrep---kiosk"); // no match: status 1
    EXPECT_EQ(body_of(http_get(port(), "/api/kiosk/mode"))["mode"], "windowed");
    session("Cage\n"); // not the cage session
    tools_.remove_tool("pgrep");
    EXPECT_EQ(http_get(port(), "/api/kiosk/mode").body,
              R"({"supported":true,"mode":"unknown","session":"lightdm"})");

    auto r = post(port(), "/api/kiosk/mode", json{{"mode", "windowed"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"switching":"windowed"})");
    ASSERT_TRUE(tools_.wait_calls("bash", 1));
    const json run = tools_.calls("bash")[0];
    // bash reads the checked file through the descriptor it is handed: $0 the stored path.
    EXPECT_EQ(run["args"], json({"-c", SOURCING, script_.string(), "windowed"}));
    EXPECT_EQ(run["handed"], json({{"3", script_.string()}}));
    EXPECT_EQ(run["sid"], run["pid"]);
    EXPECT_EQ(run["stdio"], json({"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_EQ(run["fds"], json({0, 1, 2, 3}));
    EXPECT_FALSE(run["env"].contains("DISPLAY"));
    EXPECT_TRUE(svc_->wait_log("INFO qd.kiosk: 切换 Kiosk 模式: unknown → windowed（" +
                               script_.string() + "）"));

    r = post(port(), "/api/kiosk/mode", json{{"mode", "Locked"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail_of(r), "未知模式：Locked");
    EXPECT_EQ(post(port(), "/api/kiosk/mode", json::object()).status, 422);
    EXPECT_EQ(post(port(), "/api/kiosk/mode", json{{"mode", 1}}).status, 422);

    tools_.remove_tool("bash");
    r = post(port(), "/api/kiosk/mode", json{{"mode", "locked"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(detail_of(r).rfind("启动切换脚本失败: ", 0), 0u) << detail_of(r);
    EXPECT_EQ(tools_.calls("bash").size(), 1u);
}

// The mode probe runs between the check of the switch script and its start. Whatever changes in
// the meantime, the file checked is the file bash runs, and it sees its stored path as $0.
TEST_F(Kiosk, TheScriptCheckedIsTheScriptRun) {
    start();
    real_bash();
    const fs::path ran = home_.path() / "ran", refused = home_.path() / "ran-refused";
    recording_script(script_, ran, fs::perms::owner_all);
    // Beside the program, where a page may put files.
    const fs::path beside_program = svc_->dir() / "switch.sh";
    recording_script(beside_program, refused, fs::perms::owner_all);
    // In a directory that every user writes into, with a link to the operator's script.
    const fs::path shared = home_.path() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path others = shared / "others.sh";
    recording_script(others, refused, fs::perms::all);
    const fs::path link = shared / "switch";
    fs::create_symlink(script_, link);

    struct row {
        const char* what;
        fs::path stored;
        std::function<void()> swap;
    };
    const row rows[] = {
        {"the setting changed", script_, [&] { set_script(beside_program.string()); }},
        {"the link re-pointed", link,
         [&] {
             fs::create_symlink(others, shared / "switch.new");
             fs::rename(shared / "switch.new", link);
         }},
    };
    for (const auto& r : rows) {
        set_script(r.stored.string());
        fs::remove(ran);
        tools_.clear_calls();
        tools_.hold("pgrep---kiosk");
        const sent_request posted(
            "127.0.0.1", port(), request_text("POST", "/api/kiosk/mode", R"({"mode":"windowed"})"));
        ASSERT_TRUE(tools_.wait_calls("pgrep", 1)) << r.what;
        r.swap();
        tools_.release("pgrep---kiosk");

        const auto answer = posted.result();
        EXPECT_EQ(answer.body, R"({"ok":true,"switching":"windowed"})") << r.what;
        const std::string want = r.stored.string() + " windowed\n";
        EXPECT_TRUE(wait_for([&] { return read_file(ran) == want || fs::exists(refused); }))
            << r.what;
        EXPECT_EQ(read_file(ran), want) << r.what;
        EXPECT_FALSE(fs::exists(refused)) << r.what << ": " << read_file(refused);
        EXPECT_TRUE(
            svc_->wait_log("切换 Kiosk 模式: windowed → windowed（" + r.stored.string() + "）"))
            << r.what;
    }
}

// A page that flips the setting between the operator's script and a file of its own while it
// posts the switch, here with config.json replaced as fast as renames go: a request starts the
// script it checked or refuses, never the other file.
TEST_F(Kiosk, AFlippingSettingNeverStartsWhatItRefuses) {
    start();
    real_bash();
    tools_.remove_tool("pgrep"); // the probe fails at once: the requests come quickly
    const fs::path ran = home_.path() / "ran", refused = home_.path() / "ran-refused";
    recording_script(script_, ran, fs::perms::owner_all);
    const fs::path beside_program = svc_->dir() / "switch.sh";
    recording_script(beside_program, refused, fs::perms::owner_all);

    // Two whole documents, each put in place in one rename, as a save of the page's would be.
    const fs::path config = svc_->dir() / "config.json";
    json doc = json::parse(read_file(config));
    const fs::path good = home_.path() / "good.json", bad = home_.path() / "bad.json";
    doc["kiosk"]["switch_script"] = script_.string();
    write_file(good, doc.dump(2));
    doc["kiosk"]["switch_script"] = beside_program.string();
    write_file(bad, doc.dump(2));
    std::atomic<bool> flipping{true};
    std::thread flipper([&] {
        const fs::path next = svc_->dir() / "config.next";
        for (bool which = false; flipping; which = !which) {
            fs::create_hard_link(which ? bad : good, next);
            fs::rename(next, config);
        }
    });
    int started = 0;
    for (int i = 0; i < 200 && !fs::exists(refused); ++i) {
        const auto r = post(port(), "/api/kiosk/mode", json{{"mode", "windowed"}});
        if (r.status == 200)
            ++started;
        else
            EXPECT_EQ(detail_of(r), NOT_SET_UP);
    }
    flipping = false;
    flipper.join();

    auto runs = [&] {
        const std::string text = read_file(ran) + read_file(refused);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    EXPECT_TRUE(wait_for([&] { return runs() >= started; }));
    EXPECT_GT(started, 0);
    EXPECT_FALSE(fs::exists(refused)) << read_file(refused);
}

TEST_F(Kiosk, CageSessionIsLockedAndLeavesOnlyForMaintenance) {
    start();
    session("cage\n");
    EXPECT_EQ(http_get(port(), "/api/kiosk/mode").body,
              R"({"supported":true,"mode":"locked","session":"cage"})");
    EXPECT_EQ(post(port(), "/api/kiosk/mode", json{{"mode", "locked"}}).body,
              R"({"ok":true,"switching":"locked","session":"cage"})");
    EXPECT_EQ(post(port(), "/api/kiosk/settings-window", std::nullopt).body,
              R"({"ok":true,"same_window":true})");
    EXPECT_EQ(post(port(), "/api/kiosk/fullscreen", json{{"action", "anything"}}).body,
              R"({"ok":true,"fullscreen":true,"intent":"on"})");

    // The maintenance script must be there before the switch is reported.
    auto r = post(port(), "/api/kiosk/mode", json{{"mode", "windowed"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(detail_of(r).rfind("切换维护会话失败: ", 0), 0u) << detail_of(r);
    const fs::path fixed = home_.path() / "qd" / "switch-kiosk-session.sh";
    fs::create_directories(fixed);
    EXPECT_EQ(post(port(), "/api/kiosk/mode", json{{"mode", "windowed"}}).status, 500);
    fs::remove(fixed);
    write_file(fixed, "#!/bin/bash\n");

    r = post(port(), "/api/kiosk/mode", json{{"mode", "windowed"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"switching":"lightdm-session","note":"维护完成用 )"
                      R"(switch-kiosk-session.sh cage 或重启回到 cage 生产会话"})");
    ASSERT_TRUE(tools_.wait_calls("bash", 1));
    EXPECT_EQ(tools_.calls("bash")[0]["args"], json({"-c", SOURCING, fixed.string(), "lightdm"}));
    EXPECT_EQ(tools_.calls("bash")[0]["handed"], json({{"3", fixed.string()}}));
    EXPECT_TRUE(svc_->wait_log("INFO qd.kiosk: cage 会话请求窗口化 → 切换到 lightdm 维护会话"));
    EXPECT_TRUE(tools_.calls("pgrep").empty());
    EXPECT_TRUE(tools_.calls("wmctrl").empty());
}

TEST_F(Kiosk, SettingsWindowOpensOnTheServicePort) {
    start();
    const std::string url = "http://localhost:" + std::to_string(port()) + "/settings.html";
    ASSERT_EQ(post(port(), "/api/kiosk/settings-window", std::nullopt).body, R"({"ok":true})");
    ASSERT_TRUE(tools_.wait_calls("google-chrome", 1));
    const json chrome = tools_.calls("google-chrome")[0];
    const std::string config = (home_.path() / ".config").string();
    EXPECT_EQ(chrome["args"], json({"--app=" + url, "--user-data-dir=" + config + "/qd-kiosk",
                                    "--no-first-run", "--no-default-browser-check",
                                    "--password-store=basic", "--window-size=1440,950"}));
    EXPECT_EQ(chrome["env"]["DISPLAY"], ":0");
    EXPECT_EQ(chrome["env"]["XDG_RUNTIME_DIR"], "/run/user/" + std::to_string(::getuid()));
    EXPECT_EQ(chrome["sid"], chrome["pid"]);
    EXPECT_EQ(chrome["stdio"], json({"/dev/null", "/dev/null", "/dev/null"}));

    engine("firefox\n");
    ASSERT_EQ(post(port(), "/api/kiosk/settings-window", std::nullopt).body, R"({"ok":true})");
    ASSERT_TRUE(tools_.wait_calls("firefox", 1));
    EXPECT_EQ(tools_.calls("firefox")[0]["args"],
              json({"--profile", config + "/qd-firefox-kiosk", "--new-window", url, "--width",
                    "1440", "--height", "950"}));

    tools_.remove_tool("firefox");
    const auto r = post(port(), "/api/kiosk/settings-window", std::nullopt);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(detail_of(r).rfind("启动设置窗口失败: ", 0), 0u) << detail_of(r);
}

TEST_F(Kiosk, FullscreenFollowsTheDisplayWindow) {
    start({{"DISPLAY", ":5"}});
    tools_.set_output("wmctrl-list", "0x01 0 qd-settings.Google-chrome host Settings\n"
                                     "0x02 0 localhost.Google-chrome host QD\n");
    tools_.set_fullscreen("0x02", true);
    EXPECT_EQ(http_get(port(), "/api/kiosk/fullscreen").body,
              R"({"ok":true,"fullscreen":true,"intent":"on"})");
    const json list = tools_.calls("wmctrl")[0];
    EXPECT_EQ(list["args"], json({"-l", "-x"}));
    EXPECT_EQ(list["env"]["DISPLAY"], ":5");
    EXPECT_EQ(tools_.calls("xprop")[0]["args"], json({"-id", "0x02", "_NET_WM_STATE"}));

    tools_.clear_calls();
    EXPECT_EQ(post(port(), "/api/kiosk/fullscreen", json::object()).body,
              R"({"ok":true,"fullscreen":false,"intent":"off"})");
    const auto change = tools_.calls("wmctrl");
    ASSERT_EQ(change.size(), 2u);
    EXPECT_EQ(change[1]["args"], json({"-i", "-r", "0x02", "-b", "remove,fullscreen"}));
    EXPECT_EQ(body_of(http_get(port(), "/api/kiosk/heartbeat"))["fs"], "off");

    // Already in the wanted state: read again, nothing changed.
    tools_.set_fullscreen("0x02", true);
    tools_.clear_calls();
    EXPECT_EQ(post(port(), "/api/kiosk/fullscreen", json{{"action", "on"}}).body,
              R"({"ok":true,"fullscreen":true,"intent":"on"})");
    EXPECT_EQ(tools_.calls("wmctrl").size(), 1u);
    EXPECT_EQ(tools_.calls("xprop").size(), 2u);

    // A window manager that ignores the change: the intent follows what is read back.
    tools_.ignore_changes(true);
    EXPECT_EQ(post(port(), "/api/kiosk/fullscreen", json{{"action", "off"}}).body,
              R"({"ok":true,"fullscreen":true,"intent":"on"})");
    tools_.set_fullscreen("0x02", false);
    EXPECT_EQ(post(port(), "/api/kiosk/fullscreen", json{{"action", "on"}}).body,
              R"({"ok":true,"fullscreen":false,"intent":"off"})");
    tools_.ignore_changes(false);

    auto r = post(port(), "/api/kiosk/fullscreen", json{{"action", "maybe"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail_of(r), "未知动作：maybe");
    EXPECT_EQ(post(port(), "/api/kiosk/fullscreen", json{{"action", true}}).status, 422);

    tools_.set_output("wmctrl-list", "0x01 0 qd-settings.Google-chrome host Settings\n0x09 0\n");
    EXPECT_EQ(post(port(), "/api/kiosk/fullscreen", json{{"action", "on"}}).body,
              R"({"ok":false,"reason":"未找到 Chrome 窗口"})");
    EXPECT_EQ(http_get(port(), "/api/kiosk/fullscreen").body,
              R"({"ok":true,"fullscreen":null,"intent":"off"})");

    tools_.remove_tool("xprop");
    EXPECT_EQ(post(port(), "/api/kiosk/fullscreen", json{{"action", "on"}}).body,
              R"({"ok":false,"reason":"缺少 wmctrl/xprop（需安装 wmctrl 与 x11-utils）"})");
}

// A wedged X server: every window tool hangs. The kiosk requests wait, and the rest of the API,
// the heartbeats among it, answers meanwhile.
TEST_F(Kiosk, HangingToolsHoldUpNoOtherRequest) {
    start();
    tools_.set_output("wmctrl-list", "0x02 0 localhost.Google-chrome host QD\n");
    tools_.hold("wmctrl-list");
    std::vector<std::unique_ptr<sent_request>> waiting;
    for (int i = 0; i < 10; ++i)
        waiting.push_back(std::make_unique<sent_request>(
            "127.0.0.1", port(), request_text("GET", "/api/kiosk/fullscreen")));
    ASSERT_TRUE(tools_.wait_calls("wmctrl", 1));

    EXPECT_EQ(http_json(port(), "PUT", "/api/config", {{"data", {{"lyrics", {{"font_size", 60}}}}}})
                  .status,
              200);
    EXPECT_EQ(post(port(), "/api/kiosk/heartbeat", json{{"playing", true}}).body, R"({"ok":true})");
    EXPECT_EQ(body_of(http_get(port(), "/api/kiosk/heartbeat"))["playing"], true);
    for (const auto& r : waiting)
        EXPECT_FALSE(r->answered());

    tools_.release("wmctrl-list");
    for (const auto& r : waiting)
        EXPECT_EQ(r->result().body, R"({"ok":true,"fullscreen":false,"intent":"on"})");
}

TEST_F(Kiosk, HeartbeatsCountOnlyFromThisComputer) {
    start();
    EXPECT_EQ(http_get(port(), "/api/kiosk/heartbeat").body,
              R"({"age":null,"ts":0.0,"playing":false,"fs":"on"})");

    const auto ignored = post_from("127.0.0.2", port(), "/api/kiosk/heartbeat");
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body, R"({"ok":true,"ignored":true})");
    EXPECT_EQ(body_of(http_get(port(), "/api/kiosk/heartbeat"))["ts"], 0.0);

    EXPECT_EQ(post(port(), "/api/kiosk/heartbeat", json{{"playing", true}}).body, R"({"ok":true})");
    json hb = body_of(http_get(port(), "/api/kiosk/heartbeat"));
    EXPECT_TRUE(hb["age"].is_number_float());
    EXPECT_GE(hb["age"].get<double>(), 0.0);
    EXPECT_GT(hb["ts"].get<double>(), 1.6e9);
    EXPECT_EQ(hb["playing"], true);

    // No body at all: playing false.
    EXPECT_EQ(post(port(), "/api/kiosk/heartbeat", std::nullopt).body, R"({"ok":true})");
    EXPECT_EQ(body_of(http_get(port(), "/api/kiosk/heartbeat"))["playing"], false);
    EXPECT_EQ(post(port(), "/api/kiosk/heartbeat", json{{"playing", "sometimes"}}).status, 422);
    EXPECT_TRUE(tools_.calls().empty());
}

} // namespace
} // namespace qd::test
