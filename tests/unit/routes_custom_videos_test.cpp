/*
 * Checks the custom video functions and the logo configuration store by calling them directly on
 * temporary directories, with no server between. The video tests lay out files and then list,
 * fetch and delete in the same directory, where a refusal is an http_error turned into a
 * comparable pair. The logo tests save and read one JSON document, collect events through the
 * callback given to the store, and damage the file between reads. A successful save writes a
 * temporary file, renames it and publishes a numbered event.
 */
#include <routes/custom_videos.hpp>

#include <set>

#include <gtest/gtest.h>

#include <routes/logo_config.hpp>
#include <support/disk_steps.hpp>
#include <support/service.hpp>

namespace qd::routes::custom_videos {
namespace {

namespace fs = std::filesystem;
using test::temp_dir;
using test::write_file;
// A call that returns normally gives {0, ""}, which equals no expected refusal. Exceptions other
// than http_error pass through and fail the test.
template <class F> std::pair<int, std::string> refusal(F f) {
    try {
        f();
    } catch (const http::http_error& e) {
        return {e.status, e.detail.get<std::string>()};
    }
    return {0, ""};
}

TEST(CustomVideos, NamesAndTables) {
    // Trailing slashes and "." parts are dropped before the last component is taken, so "x.mp4/."
    // gives "x.mp4" and "./." gives nothing. ".." survives here and is refused by the fetch with
    // 404. A backslash is an ordinary character.
    const std::pair<const char*, const char*> rows[] = {
        {"x.mp4", "x.mp4"},
        {"custom_videos/x.mp4", "x.mp4"},
        {"a/b/x.mp4", "x.mp4"},
        {"x.mp4/.", "x.mp4"},
        {"a//", "a"},
        {"", ""},
        {"/", ""},
        {"./.", ""},
        {"..", ".."},
        {"a\\b.mp4", "a\\b.mp4"},
    };
    for (const auto& [name, want] : rows)
        EXPECT_EQ(last_component(name), want) << name;
    EXPECT_EQ(allowed_list(), ".m4v, .mov, .mp4, .webm");
    EXPECT_EQ(media_type(".m4v"), "video/mp4");
    EXPECT_EQ(media_type(".mov"), "video/quicktime");
    EXPECT_EQ(media_type(".avi"), "application/octet-stream");
    EXPECT_EQ(media_type(""), "application/octet-stream");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = random_uuid_hex();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Without dashes, digit 12 holds the UUID version and digit 16 the variant, whose two top
        // bits 10 leave 8, 9, a or b.
        EXPECT_EQ(id[12], '4');
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(CustomVideos, ListFetchAndDelete) {
    temp_dir tmp;
    const fs::path data = tmp.path() / "data";
    EXPECT_EQ(list_videos(data).dump(), R"({"videos":[]})");
    const fs::path dir = data / "custom_videos";
    ASSERT_TRUE(fs::is_directory(dir)) << "the listing creates the directory";
    write_file(dir / "a.mp4", std::string(1000, 'a'));
    write_file(dir / "B.mp4", "b");
    write_file(dir / "X.MP4", "xx");
    write_file(dir / "notes.txt", "t");
    write_file(dir / ".mp4", "no extension");
    write_file(dir / "clip.m4v", "m");
    write_file(dir / "other.avi", "o");
    fs::create_directories(dir / "sub.mp4");
    fs::create_symlink(dir / "gone.mp4", dir / "dangling.mp4");
    // The extension matches in either case, and names sort by byte, so capitals come before "a".
    // Left out are other extensions, ".mp4" with nothing before the dot, the directory and the
    // dangling link.
    EXPECT_EQ(list_videos(data).dump(),
              R"({"videos":[{"name":"B.mp4","path":"custom_videos/B.mp4","size":1},)"
              R"({"name":"X.MP4","path":"custom_videos/X.MP4","size":2},)"
              R"({"name":"a.mp4","path":"custom_videos/a.mp4","size":1000},)"
              R"({"name":"clip.m4v","path":"custom_videos/clip.m4v","size":1}]})");

    http::request req;
    req.method = "GET";
    // The folder part of the name is discarded, so "x/y/other.avi" below still finds the file in
    // the one video directory. Fetching does not apply the listing's extension filter.
    http::response w = get_video(data, "custom_videos/a.mp4", req);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.get_header("Content-Disposition"), "attachment; filename=\"a.mp4\"");
    EXPECT_EQ(get_video(data, "clip.m4v", req).get_header("Content-Type"), "video/mp4");
    EXPECT_EQ(get_video(data, "x/y/other.avi", req).get_header("Content-Type"),
              "application/octet-stream");
    for (const char* name : {"", "..", "upload", "sub.mp4", "dangling.mp4", "/"})
        EXPECT_EQ(refusal([&] { get_video(data, name, req); }),
                  std::make_pair(404, "Video not found: " + std::string(name)))
            << name;

    // A suffix range counts from the end: the last 100 of 1000 bytes are 900 to 999.
    req.headers.emplace("Range", "bytes=-100");
    http::response p = get_video(data, "a.mp4", req);
    EXPECT_EQ(p.status, 206);
    EXPECT_EQ(p.get_header("Content-Range"), "bytes 900-999/1000");
    EXPECT_FALSE(p.get_header("Content-Disposition"));
    // The headers are cleared because emplace does not replace an entry already there. The unit is
    // then matched by case, so "Bytes" is ignored rather than refused.
    req.headers.clear();
    req.headers.emplace("Range", "Bytes=0-5");
    EXPECT_EQ(get_video(data, "a.mp4", req).status, 200) << "passed over: the whole file";
    req.headers.clear();
    req.headers.emplace("Range", " bytes=0-1,2-3");
    EXPECT_EQ(refusal([&] { get_video(data, "a.mp4", req); }),
              std::make_pair(416, std::string("Invalid range:  bytes=0-1,2-3")));
    req.headers.clear();
    // Byte 999 is the last one; an end of 1000 is refused, not cut to the file's size.
    req.headers.emplace("Range", "bytes=0-1000");
    EXPECT_EQ(refusal([&] { get_video(data, "a.mp4", req); }),
              std::make_pair(416, std::string("Range not satisfiable: bytes=0-1000")));

    EXPECT_EQ(delete_video(data, "custom_videos/other.avi").dump(), R"({"ok":true})");
    EXPECT_FALSE(fs::exists(dir / "other.avi"));
    EXPECT_EQ(refusal([&] { delete_video(data, "other.avi"); }),
              std::make_pair(404, std::string("Video not found: other.avi")));
}

TEST(LogoConfig, ReadSaveAndRevisions) {
    temp_dir tmp;
    const fs::path data = tmp.path() / "data" / "deeper";
    std::vector<json> published;
    logo_config::store store(data, [&](json e) { published.push_back(std::move(e)); });
    EXPECT_EQ(store.get(), json::object());
    EXPECT_FALSE(fs::exists(data)) << "reading creates nothing";

    // The keys z before a and the Chinese text show that the order is kept and that characters are
    // written unescaped.
    const json doc = json::parse(R"({"z": 1, "a": {"名字": "标志", "x": [1.5, 2]}})");
    EXPECT_EQ(store.save(doc).dump(), R"({"ok":true,"revision":1})");
    const std::string text = test::read_file(data / "logo_config.json");
    EXPECT_EQ(text,
              "{\n  \"z\": 1,\n  \"a\": {\n    \"名字\": \"标志\",\n    \"x\": [\n      1.5,\n"
              "      2\n    ]\n  }\n}");
    EXPECT_EQ(store.get().dump(), doc.dump());
    EXPECT_EQ(store.save(json::object()).dump(), R"({"ok":true,"revision":2})");
    EXPECT_EQ(store.get(), json::object());
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1].dump(), R"({"kind":"logo_config_changed","revision":2})");

    // Truncated JSON reads as an empty document, but the well-formed list and the invalid UTF-8
    // below both throw.
    write_file(data / "logo_config.json", "{\"trunc");
    EXPECT_EQ(store.get(), json::object());
    EXPECT_EQ(test::read_file(data / "logo_config.json"), "{\"trunc") << "left untouched";
    write_file(data / "logo_config.json", "[1]");
    EXPECT_THROW(store.get(), std::exception);
    write_file(data / "logo_config.json", "{\"a\": \"\xff\"}");
    EXPECT_THROW(store.get(), std::exception) << "not UTF-8";

    // A restart counts again from 1, the document stays.
    logo_config::store again(data, [](json) {});
    EXPECT_EQ(again.save(doc)["revision"], 1);
    EXPECT_EQ(again.get().dump(), doc.dump());
}

TEST(LogoConfig, SavesReachTheDisk) {
    temp_dir tmp;
    const fs::path data = tmp.path() / "data";
    logo_config::store store(data, [](json) {});
    // The order carries the guarantee: the contents are synced before the rename gives them the
    // final name, and the directory is synced last so that the rename itself survives a crash.
    test::disk_step_recorder steps;
    store.save(json{{"a", 1}});
    EXPECT_EQ(steps.take_shown(data),
              (std::vector<std::string>{"sync_file logo_config.tmp", "rename logo_config.json",
                                        "sync_directory ."}));
}

// Only text that is not JSON reads as {}: a file that cannot be read is no empty document.
TEST(LogoConfig, AFileThatCannotBeReadIsAnError) {
    temp_dir tmp;
    logo_config::store store(tmp.path(), [](json) {});
    fs::create_directories(tmp.path() / "logo_config.json");
    try {
        store.get();
        ADD_FAILURE() << "a directory read as a document";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
    }
    fs::remove(tmp.path() / "logo_config.json");
    EXPECT_EQ(store.get(), json::object()) << "no file is no error";
}

TEST(LogoConfig, FailedSaveDrawsNoRevision) {
    temp_dir tmp;
    write_file(tmp.path() / "file", "x");
    std::vector<json> published;
    // A regular file stands where a parent directory is needed, so the directory cannot be created
    // and save fails before it publishes.
    logo_config::store store(tmp.path() / "file" / "data",
                             [&](json e) { published.push_back(std::move(e)); });
    EXPECT_THROW(store.save(json::object()), std::exception);
    EXPECT_TRUE(published.empty());
}

} // namespace
} // namespace qd::routes::custom_videos
