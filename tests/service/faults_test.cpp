// Faults from outside the service: the process killed in the middle of writes, a full disk under
// its files, a damaged configuration file. Every file stays whole (the old one or the new one),
// a failed write is answered clearly, and the service runs on.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fakes/fake_player.hpp>
#include <support/media.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// The service's directory (program, config.json, data) on a small tmpfs of its own, mounted in
// a mount namespace private to this test process, so nothing outside sees it. The program is
// bind-mounted in, so it takes no room. Root only.
class small_disk {
public:
    static bool possible() {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0)
            return false;
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }

    // Runs as the service's `prepare`: the directory's content moves onto the tmpfs.
    void mount_over(const fs::path& dir, std::size_t bytes) {
        dir_ = dir;
        const std::string config = read_file(dir / "config.json");
        const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
        ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()), 0)
            << std::strerror(errno);
        write_file(dir / "qd-backend", "");
        ASSERT_EQ(
            ::mount(QD_BACKEND_BINARY, (dir / "qd-backend").c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        fs::create_directories(dir / "data");
        write_file(dir / "config.json", config);
    }

    // Takes every free byte.
    void fill() {
        int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, "f", 1) > 0) {
        }
        ::close(fd);
    }
    // Takes every free byte but about `leave`.
    void fill_leaving(std::uint64_t leave) {
        struct statvfs v {};
        ASSERT_EQ(::statvfs(dir_.c_str(), &v), 0);
        const std::uint64_t free = std::uint64_t{v.f_bavail} * v.f_frsize;
        ASSERT_GT(free, leave);
        write_file(dir_ / "filler", std::string(free - leave, 'f'));
    }
    void free_space() { fs::remove(dir_ / "filler"); }

    ~small_disk() {
        if (dir_.empty())
            return;
        ::umount2((dir_ / "qd-backend").c_str(), MNT_DETACH);
        ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(dir_, ignored); // what lay under the tmpfs
    }

private:
    fs::path dir_;
};

std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tmp")
            out.push_back(e.path().filename().string());
    return out;
}

// Every file under the service's directory, with the hash of its bytes.
std::map<std::string, std::string> stored_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "filler" &&
            e.path().filename() != "qd-backend")
            out[fs::relative(e.path(), dir).string()] = sha256(read_file(e.path()));
    return out;
}
bool temporary_name(const std::string& rel) {
    const std::string name = fs::path(rel).filename().string();
    return name.ends_with(".tmp") || name.ends_with(".part");
}

http_result upload_whole(int port, const std::string& content) {
    auto b = file_part("clip.mp4", 0);
    return http_call(port, "POST", "/api/custom-videos/upload", b.head + content + b.tail,
                     {{"Content-Type", "multipart/form-data; boundary=" + UPLOAD_BOUNDARY}});
}

// The same sent in chunks, with no declared length, 64 KiB a chunk. A refusal may come before
// the end: the answer is read all the same.
http_result upload_chunked(int port, const std::string& content) {
    auto b = file_part("clip.mp4", 0);
    raw_client c(port);
    auto chunk = [&](std::string_view data) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        c.send(size + std::string(data) + "\r\n");
    };
    try {
        c.send("POST /api/custom-videos/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
               "multipart/form-data; boundary=" +
               UPLOAD_BOUNDARY + "\r\nTransfer-Encoding: chunked\r\n\r\n");
        chunk(b.head);
        for (std::size_t at = 0; at < content.size(); at += 65536)
            chunk(std::string_view(content).substr(at, 65536));
        chunk(b.tail);
        c.send("0\r\n\r\n");
    } catch (const std::exception&) {
    }
    return c.answer();
}

// One write a page can make, and what it is called in a failure message.
struct write_case {
    const char* what;
    std::function<http_result()> write;
};

// With the disk full, each store's write answers 507 and leaves every file as it was, with no
// temporary file behind; once there is room again each write goes through.
// SIGKILL once the writers have `after` writes through, then the writers (each ends at its first
// failed request) are stopped and joined.
void kill_while_writing(service& s, const std::atomic<int>& done, int after,
                        std::atomic<bool>& stop, std::vector<std::thread>& writers) {
    const bool reached = wait_for([&] { return done >= after; });
    s.send_signal(SIGKILL);
    const bool exited = s.wait_exit().has_value();
    stop = true;
    for (auto& t : writers)
        t.join();
    ASSERT_TRUE(reached) << "fewer than " << after << " writes went through";
    ASSERT_TRUE(exited);
}

TEST(Faults, FullDiskRefusesEveryWriteClearlyAndKeepsTheFilesWhole) {
    if (!small_disk::possible())
        GTEST_SKIP() << "needs root for a private tmpfs";
    small_disk disk;
    service_options o;
    o.prepare = [&](const fs::path& dir) { disk.mount_over(dir, 1024 * 1024); };
    service s(o);
    auto ok = [](const http_result& r) { return r.status == 200; };
    // One of each before the disk fills.
    ASSERT_TRUE(
        ok(http_json(s.port(), "PUT", "/api/config", json{{"data", {{"qd", {{"n", 1}}}}}})));
    ASSERT_TRUE(ok(http_json(s.port(), "PUT", "/api/logo-config", json{{"logos", {1}}})));
    ASSERT_TRUE(ok(http_json(s.port(), "POST", "/api/lyrics/cache",
                             json{{"title", "晴天"}, {"lines", {"第一行"}}})));
    ASSERT_TRUE(ok(upload_whole(s.port(), random_bytes(4096, 1))));
    const auto before = stored_files(s.dir());
    const auto listed = [&] {
        return http_get(s.port(), "/api/custom-videos").body +
               http_get(s.port(), "/api/lyrics/cache").body;
    };
    const std::string listed_before = listed();

    disk.fill();
    const std::string big(64 * 1024, 'x');
    const std::vector<write_case> writes = {
        {"configuration merge",
         [&] {
             return http_json(s.port(), "PUT", "/api/config",
                              json{{"data", {{"qd", {{"n", 2}, {"pad", big}}}}}});
         }},
        {"configuration value",
         [&] {
             return http_json(s.port(), "POST", "/api/config/qd.n", json{{"value", 3}});
         }},
        {"logo layout",
         [&] {
             return http_json(s.port(), "PUT", "/api/logo-config", json{{"pad", big}});
         }},
        {"lyric cache",
         [&] {
             return http_json(s.port(), "POST", "/api/lyrics/cache",
                              json{{"title", "晴天"}, {"lines", {big}}});
         }},
        {"upload", [&] { return upload_whole(s.port(), random_bytes(256 * 1024, 2)); }},
    };
    for (const auto& w : writes) {
        auto r = w.write();
        EXPECT_EQ(r.status, 507) << w.what << ": " << r.body;
        EXPECT_NE(r.body.find("No space left on device"), std::string::npos) << w.what << r.body;
        EXPECT_EQ(stored_files(s.dir()), before) << w.what << ": a file changed or was left";
        EXPECT_EQ(http_get(s.port(), "/api/health").status, 200) << w.what;
    }
    EXPECT_EQ(http_get(s.port(), "/api/config").json_body()["qd"]["n"], 1);
    EXPECT_EQ(listed(), listed_before);

    disk.free_space();
    for (const auto& w : writes) {
        auto r = w.write();
        EXPECT_EQ(r.status, 200) << w.what << " with room again: " << r.body;
    }
    for (const auto& [rel, bytes] : stored_files(s.dir()))
        EXPECT_FALSE(temporary_name(rel)) << rel;
    EXPECT_EQ(json::parse(read_file(s.dir() / "config.json"))["qd"]["n"], 3);
}

// The disk under the uploads keeps a reserve free (the smaller of 256 MiB and 5% of it, here
// 410 KiB): an upload that would eat into it is refused as on a full disk, by its declared length
// before any of it is kept and, sent without one, as its file grows. A configuration save fits
// then, and an upload that leaves the reserve alone is stored.
TEST(Faults, UploadsLeaveTheDiskItsReserve) {
    if (!small_disk::possible())
        GTEST_SKIP() << "needs root for a private tmpfs";
    small_disk disk;
    service_options o;
    o.prepare = [&](const fs::path& dir) { disk.mount_over(dir, 8 * 1024 * 1024); };
    service s(o);
    const fs::path videos = s.data_dir() / "custom_videos";
    disk.fill_leaving(640 * 1024);
    // It would fit in what is left, but not beside the reserve.
    const std::string content = random_bytes(320 * 1024, 3);
    const std::pair<const char*, http_result> refused[] = {
        {"declared length", upload_whole(s.port(), content)},
        {"chunked", upload_chunked(s.port(), content)},
    };
    for (const auto& [what, r] : refused) {
        EXPECT_EQ(r.status, 507) << what << ": " << r.body;
        EXPECT_NE(r.body.find("No space left on device"), std::string::npos) << what;
    }
    EXPECT_TRUE(wait_for([&] { return part_files(videos).empty(); }));
    EXPECT_EQ(http_get(s.port(), "/api/custom-videos").body, R"({"videos":[]})");
    EXPECT_EQ(http_json(s.port(), "PUT", "/api/config",
                        json{{"data", {{"qd", {{"pad", std::string(64 * 1024, 'p')}}}}}})
                  .status,
              200);
    auto small = upload_whole(s.port(), random_bytes(64 * 1024, 4));
    EXPECT_EQ(small.status, 200) << small.body;
}

// Every writer a page can drive keeps the disk's reserve free (here about 410 KiB): debug-log
// lines, a lyric item, an export's archive and an upload that would fit in what is left, but
// not beside the reserve, are refused as on a full disk and leave nothing behind. The settings,
// which the reserve keeps room for, are saved all the same, and small writes still pass.
TEST(Faults, PageDrivenWritesLeaveTheDiskItsReserveAndSettingsStillFit) {
    if (!small_disk::possible())
        GTEST_SKIP() << "needs root for a private tmpfs";
    small_disk disk;
    service_options o;
    o.prepare = [&](const fs::path& dir) {
        disk.mount_over(dir, 8 * 1024 * 1024);
        write_file(dir / "data/logs/debug-2020-01-01.log", random_bytes(320 * 1024, 5));
    };
    service s(o);
    disk.fill_leaving(640 * 1024);
    const auto before = stored_files(s.dir());
    json lines = json::array();
    for (int i = 0; i < 160; ++i)
        lines.push_back({{"msg", std::string(2000, 'm')}});
    const std::vector<write_case> refused = {
        {"debug-log lines",
         [&] {
             return http_json(s.port(), "POST", "/api/debug-logs", json{{"lines", lines}});
         }},
        {"lyric item",
         [&] {
             return http_json(s.port(), "POST", "/api/lyrics/cache",
                              json{{"title", "晴天"}, {"lines", {std::string(320 * 1024, 'l')}}});
         }},
        {"export archive", [&] { return http_get(s.port(), "/api/debug-logs/export"); }},
        {"upload", [&] { return upload_whole(s.port(), random_bytes(320 * 1024, 6)); }},
    };
    for (const auto& w : refused) {
        auto r = w.write();
        // Debug-log lines are answered as a day file that cannot be written.
        const bool lines_case = std::string_view(w.what) == "debug-log lines";
        EXPECT_EQ(r.status, lines_case ? 200 : 507) << w.what << ": " << r.body;
        if (lines_case) {
            EXPECT_EQ(r.json_body()["ok"], false) << r.body;
        }
        EXPECT_NE(r.body.find("No space left on device"), std::string::npos) << w.what << r.body;
        EXPECT_EQ(stored_files(s.dir()), before) << w.what << ": a file changed or was left";
    }

    const std::string pad(64 * 1024, 'p');
    auto config =
        http_json(s.port(), "PUT", "/api/config", json{{"data", {{"qd", {{"pad", pad}}}}}});
    EXPECT_EQ(config.status, 200) << config.body;
    auto layout = http_json(s.port(), "PUT", "/api/logo-config", json{{"pad", pad}});
    EXPECT_EQ(layout.status, 200) << layout.body;
    auto line = http_json(s.port(), "POST", "/api/debug-logs", json{{"lines", {{{"msg", "m"}}}}});
    EXPECT_EQ(line.json_body()["ok"], true) << line.body;
    auto item = http_json(s.port(), "POST", "/api/lyrics/cache",
                          json{{"title", "晴天"}, {"lines", {"第一行"}}});
    EXPECT_EQ(item.status, 200) << item.body;
}

// Writers change the configuration from several connections while the process is killed at a
// random point; the file left behind is always one whole document that some writer sent (or the
// one before), and the next start reads it.
TEST(Faults, KilledWhileWritingConfigurationLeavesAWholeFile) {
    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    json last = quiet_config();
    last["qd"] = {{"writer", -1}, {"n", 0}, {"pad", ""}};
    temp_dir keep;
    // One a crash left for certain, besides whatever the kills leave.
    write_file(keep.path() / ".config.crashed1.json.tmp", "{\"qd\": {\"n\"");
    std::vector<std::pair<fs::path, std::string>> left = {
        {keep.path() / ".config.crashed1.json.tmp", ".config.crashed1.json.tmp"}};
    for (int round = 0; round < 3; ++round) {
        service_options o;
        o.config = last;
        o.prepare = [&](const fs::path& dir) {
            for (const auto& t : left)
                fs::copy_file(t.first, dir / t.second);
        };
        service s(o);
        // The document read back at start is the one the last round left.
        ASSERT_EQ(http_get(s.port(), "/api/config").json_body()["qd"]["n"], last["qd"]["n"]);
        EXPECT_EQ(temporaries_in(s.dir()), std::vector<std::string>{})
            << "round " << round << ": what the killed saves left is gone after the start";

        const int kill_after = std::uniform_int_distribution<int>(1, 15)(rng);
        std::atomic<int> done{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&, w, pad_seed = rng()] {
                std::mt19937 local(pad_seed);
                for (int n = 1; !stop; ++n) {
                    // Sizes vary so that a torn file could not read as a whole one.
                    const std::size_t pad =
                        std::uniform_int_distribution<std::size_t>(0, 40000)(local);
                    json data = {{"qd", {{"writer", w}, {"n", n}, {"pad", std::string(pad, 'p')}}}};
                    try {
                        if (http_json(s.port(), "PUT", "/api/config", json{{"data", data}})
                                .status == 200)
                            ++done;
                    } catch (const std::exception&) {
                        return; // the process is gone
                    }
                }
            });
        ASSERT_NO_FATAL_FAILURE(kill_while_writing(s, done, kill_after, stop, writers));

        // Temporaries the kill left carry over to the next round's start.
        for (const auto& name : temporaries_in(s.dir()))
            fs::copy_file(s.dir() / name, keep.path() / name, fs::copy_options::overwrite_existing);
        left.clear();
        for (const auto& name : temporaries_in(keep.path()))
            left.emplace_back(keep.path() / name, name);

        const std::string text = read_file(s.dir() / "config.json");
        json stored = json::parse(text, nullptr, false);
        ASSERT_FALSE(stored.is_discarded()) << "round " << round << ": torn file\n"
                                            << text.substr(0, 200);
        ASSERT_TRUE(stored["qd"].is_object());
        const json& qd = stored["qd"];
        ASSERT_TRUE(qd["writer"].is_number_integer() && qd["n"].is_number_integer());
        EXPECT_TRUE(qd["pad"].is_string());
        if (qd["writer"] != -1) {
            EXPECT_GE(qd["n"], 1);
        }
        last = stored;
    }
}

// What the stores left in a data directory, each file read as the service would: the logo
// layout and every cached lyric whole JSON that a writer sent, every uploaded video one that a
// writer sent whole. Cached items and the layout carry their padding's length to show a cut.
void expect_whole_stores(const fs::path& data, const std::set<std::string>& sent_videos,
                         const std::string& when) {
    if (fs::exists(data / "logo_config.json")) {
        json doc = json::parse(read_file(data / "logo_config.json"), nullptr, false);
        ASSERT_TRUE(doc.is_object()) << when << ": torn logo layout";
        ASSERT_TRUE(doc["pad"].is_string()) << when;
        EXPECT_EQ(doc["pad"].get<std::string>().size(), doc["pad_len"]) << when;
    }
    if (fs::exists(data / "lyrics"))
        for (const auto& e : fs::directory_iterator(data / "lyrics")) {
            if (e.path().extension() != ".json" || e.path().filename().string()[0] == '.')
                continue;
            json item = json::parse(read_file(e.path()), nullptr, false);
            ASSERT_TRUE(item.is_object()) << when << ": torn lyric " << e.path();
            ASSERT_EQ(item["lines"].size(), 2u) << when;
            EXPECT_EQ(std::to_string(item["lines"][1].get<std::string>().size()), item["lines"][0])
                << when;
        }
    if (fs::exists(data / "custom_videos"))
        for (const auto& e : fs::directory_iterator(data / "custom_videos")) {
            if (e.path().filename().string()[0] == '.')
                continue;
            EXPECT_TRUE(sent_videos.count(sha256(read_file(e.path()))))
                << when << ": a stored video is no whole upload: " << e.path();
        }
}

// Writers save the logo layout, replace one cached lyric and upload videos while the process is
// killed at a random point. What is on the disk then, and what the next start serves, is whole:
// the old or the new of each file; an upload cut short is not listed, and its temporary file is
// gone after the start.
TEST(Faults, KilledWhileWritingFilesLeavesThemWhole) {
    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    temp_dir keep; // the data directory, carried from one round to the next
    std::mutex mu;
    std::set<std::string> sent_videos;
    for (int round = 0; round < 3; ++round) {
        const std::string when = "round " + std::to_string(round);
        service_options o;
        o.prepare = [&](const fs::path& dir) {
            if (fs::exists(keep.path() / "data"))
                fs::copy(keep.path() / "data", dir / "data",
                         fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        };
        service s(o);
        expect_whole_stores(s.data_dir(), sent_videos, when + ", at start");
        EXPECT_TRUE(http_get(s.port(), "/api/logo-config").json_body().is_object());
        EXPECT_LE(http_get(s.port(), "/api/lyrics/cache").json_body()["items"].size(), 1u);
        if (fs::exists(s.data_dir() / "custom_videos")) {
            EXPECT_TRUE(wait_for([&] {
                return part_files(s.data_dir() / "custom_videos").empty();
            })) << when
                << ": an upload the kill cut short left its temporary file";
        }
        const json listed = http_get(s.port(), "/api/custom-videos").json_body();
        for (const auto& v : listed["videos"])
            EXPECT_TRUE(sent_videos.count(
                sha256(read_file(s.data_dir() / "custom_videos" / v["name"].get<std::string>()))))
                << when;

        const int kill_after = std::uniform_int_distribution<int>(1, 12)(rng);
        std::atomic<int> done{0};
        std::atomic<bool> stop{false};
        auto writer = [&](unsigned wseed, const std::function<int(std::mt19937&)>& write) {
            return std::thread([&, wseed, write] {
                std::mt19937 local(wseed);
                while (!stop) {
                    try {
                        if (write(local) == 200)
                            ++done;
                    } catch (const std::exception&) {
                        return; // the process is gone
                    }
                }
            });
        };
        auto pad_of = [](std::mt19937& r) {
            return std::uniform_int_distribution<std::size_t>(0, 60000)(r);
        };
        std::vector<std::thread> writers;
        writers.push_back(writer(rng(), [&](std::mt19937& r) {
            const std::size_t pad = pad_of(r);
            return http_json(s.port(), "PUT", "/api/logo-config",
                             json{{"pad", std::string(pad, 'p')}, {"pad_len", pad}})
                .status;
        }));
        writers.push_back(writer(rng(), [&](std::mt19937& r) {
            const std::size_t pad = pad_of(r);
            json lines = {std::to_string(pad), std::string(pad, 'l')};
            return http_json(s.port(), "POST", "/api/lyrics/cache",
                             json{{"title", "晴天"}, {"lines", lines}})
                .status;
        }));
        writers.push_back(writer(rng(), [&](std::mt19937& r) {
            const std::string content = random_bytes(
                std::uniform_int_distribution<std::size_t>(64 * 1024, 2 * 1024 * 1024)(r), r());
            {
                std::lock_guard lk(mu);
                sent_videos.insert(sha256(content));
            }
            return upload_whole(s.port(), content).status;
        }));
        ASSERT_NO_FATAL_FAILURE(kill_while_writing(s, done, kill_after, stop, writers));

        expect_whole_stores(s.data_dir(), sent_videos, when + ", after the kill");
        fs::remove_all(keep.path() / "data");
        fs::copy(s.data_dir(), keep.path() / "data", fs::copy_options::recursive);
    }
}

// A configuration file the service cannot use: the start says so, the service runs on the
// defaults, and the first save keeps the damaged file beside the new one, byte for byte.
TEST(Faults, DamagedConfigurationIsKeptAsideAndReported) {
    struct damage {
        const char* what;
        std::string text;
    };
    const std::vector<damage> cases = {
        {"truncated", R"({"qd": {"x": 1}, "player": {"selected_id": "p)"},
        {"not an object", R"(["qd", "player"])"},
        {"not UTF-8", "{\"qd\": {\"name\": \"\xff\xfe\"}}"},
        {"empty", ""},
        {"nested too deep",
         "{\"qd\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    for (const auto& c : cases) {
        service_options o;
        o.config = std::nullopt;
        o.prepare = [&](const fs::path& dir) { write_file(dir / "config.json", c.text); };
        service s(o);
        EXPECT_NE(s.log().find((s.dir() / "config.json").string() + " is not usable ("),
                  std::string::npos)
            << c.what << " is reported at start\n"
            << s.log();
        auto got = http_get(s.port(), "/api/config");
        ASSERT_EQ(got.status, 200) << c.what;
        EXPECT_EQ(got.json_body()["player"]["selected_id"], "") << c.what;
        ASSERT_EQ(http_json(s.port(), "POST", "/api/config/qd.n", json{{"value", 1}}).status, 200)
            << c.what;
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(s.dir()))
            if (e.path().filename().string().rfind("config.json.bad-", 0) == 0)
                kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u) << c.what;
        EXPECT_EQ(read_file(kept.front()), c.text) << c.what;
        EXPECT_TRUE(s.wait_log("could not be used")) << c.what << "\n" << s.log();
        EXPECT_EQ(json::parse(read_file(s.dir() / "config.json"))["qd"]["n"], 1) << c.what;
    }
}

// JSON nested far deeper than any real document, from every way in: a body is refused like any
// body that is not JSON, a page's frame is passed on as a frame that is not JSON, and the service
// runs on with its file untouched.
TEST(Faults, DeeplyNestedJsonIsRefusedAndTheServiceRunsOn) {
    fake_player player;
    service_options o;
    (*o.config)["websocket"]["upstream_url"] = player.ws_url();
    service s(o);
    const std::string before = read_file(s.dir() / "config.json");
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');

    struct body_case {
        const char* method;
        const char* target;
        std::string body;
    };
    const std::vector<body_case> bodies = {
        {"PUT", "/api/config", "{\"data\": {\"qd\": " + deep + "}}"},
        {"PUT", "/api/config", "{\"data\": " + std::string(50000, '{')},
        {"POST", "/api/config/qd.n", "{\"value\": " + deep + "}"},
        {"POST", "/api/debug-logs", "{\"lines\": " + deep + "}"},
    };
    for (const auto& b : bodies) {
        auto r =
            http_call(s.port(), b.method, b.target, b.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 422) << b.method << " " << b.target << ": " << r.body;
        EXPECT_EQ(r.json_body()["detail"][0]["type"], "json_invalid") << r.body;
        ASSERT_EQ(http_get(s.port(), "/api/health").status, 200) << b.target;
    }
    EXPECT_EQ(read_file(s.dir() / "config.json"), before);

    ws_client page("ws://127.0.0.1:" + std::to_string(s.port()) + "/api/ws");
    ASSERT_TRUE(page.read()); // the player's greeting
    page.send(deep);
    auto back = page.read(std::chrono::seconds(30));
    ASSERT_TRUE(back) << s.log();
    EXPECT_TRUE(*back == deep);
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
}

// Temporary files of saves that a crash cut short are removed at the next start, and nothing
// else is.
TEST(Faults, StaleTemporariesAreRemovedAtStart) {
    service_options o;
    o.prepare = [](const fs::path& dir) {
        write_file(dir / ".config.k3j2h1g0.json.tmp", "{\"qd\": {\"n\": 1");
        write_file(dir / ".config.9z8y7x6w.json.tmp", "");
        write_file(dir / "notes.json.tmp", "mine");
    };
    service s(o);
    EXPECT_EQ(temporaries_in(s.dir()), std::vector<std::string>{"notes.json.tmp"});
    EXPECT_TRUE(s.wait_log("removed 2 temporary file(s) an interrupted save left in")) << s.log();
    EXPECT_EQ(http_get(s.port(), "/api/config").status, 200);
}

} // namespace
} // namespace qd::test
