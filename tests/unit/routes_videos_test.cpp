/*
 * Exercises the media directory code on real temporary trees: resolving a requested name under a
 * base, walking and listing the directory, matching videos to moods and songs, and answering file
 * requests. The path resolver is tested on its own first, and its refusals then reappear as
 * statuses of the streaming calls. Refused calls throw an http_error, which a small helper turns
 * into a status and text pair, so that the order of the checks can be compared row by row. Fonts
 * go through the generic list and get calls with their own kind, and differ from videos in some
 * refusals.
 */
#include <routes/videos.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <routes/fonts.hpp>
#include <support/service.hpp>

namespace qd::routes::videos {
namespace {

namespace fs = std::filesystem;
using test::temp_dir;
using test::write_file;

// The error detail of a refused call, or "" when it answered.
template <class F> std::pair<int, std::string> refusal(F f) {
    try {
        f();
    } catch (const http::http_error& e) {
        // The detail must be a JSON string; with another type get would throw its own error out of
        // this helper.
        return {e.status, e.detail.get<std::string>()};
    }
    // Zero is no HTTP status, so a call that unexpectedly answers cannot pass for a refusal.
    return {0, ""};
}

// Joins name and path so that one list comparison checks both as well as the order; a video in a
// folder reads "a.webm sub/a.webm".
std::vector<std::string> names_of(const std::vector<media_entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.name + " " + e.path);
    return out;
}

TEST(Videos, ExtensionOfAMediaName) {
    // The extension starts at the last dot of the last path component. A leading dot marks a
    // hidden name and starts no extension, so ".mp4" has none while "dir/.hidden.mkv" has ".mkv".
    // A lone trailing dot gives "" too, and the case is kept as written.
    const std::pair<const char*, const char*> rows[] = {
        {"clip.mp4", ".mp4"},
        {"CLIP.MP4", ".MP4"},
        {".mp4", ""},
        {"clip.", ""},
        {"clip", ""},
        {"a.b.webm", ".webm"},
        {"dir.x/clip", ""},
        {"dir/.hidden.mkv", ".mkv"},
        {"", ""},
        {"..", ""},
    };
    for (const auto& [name, ext] : rows)
        EXPECT_EQ(media_extension(name), ext) << name;
    EXPECT_EQ(lower_extension("Ü.MP4"), ".mp4");
    // Ä becomes ä, so the lowering has to work on Unicode characters and not just on ASCII bytes.
    EXPECT_EQ(lower_extension("x.ÄVI"), ".ävi");
}

TEST(Videos, SettingCountsAsConfigured) {
    // Null, false, zero and empty strings, arrays or objects count as not configured. Text is not
    // trimmed, so a single space counts as configured.
    const std::pair<std::optional<json>, bool> rows[] = {
        {std::nullopt, false}, {json(nullptr), false}, {json(false), false},    {json(0), false},
        {json(""), false},     {json::array(), false}, {json::object(), false}, {json(" "), true},
        {json("/v"), true},    {json(1), true},
    };
    for (const auto& [v, want] : rows)
        EXPECT_EQ(dir_configured(v), want) << (v ? v->dump() : "missing");
}

// Builds a base directory "v" with links that stay inside it and links that leave it, plus a link
// from outside to the base itself.
class SafeResolve : public ::testing::Test {
protected:
    temp_dir tmp;
    fs::path base = tmp.path() / "v";
    void SetUp() override {
        fs::create_directories(base / "a");
        // The sibling "v2" begins with the base's own name. A check that compared plain string
        // prefixes would take ../v2/in.mp4 for a path inside "v".
        fs::create_directories(tmp.path() / "v2");
        write_file(base / "in.mp4", "x");
        write_file(tmp.path() / "out.mp4", "y");
        fs::create_symlink(base / "in.mp4", base / "link_in.mp4");
        fs::create_symlink(tmp.path() / "out.mp4", base / "link_out.mp4");
        // A relative link target counts from the link's own directory: from v/a, two steps up
        // reach the temporary directory, so this points at the sibling v2.
        fs::create_symlink("../../v2", base / "a" / "up");
        fs::create_symlink(base, tmp.path() / "via_link");
    }
};

TEST_F(SafeResolve, AnswersPathsInsideTheBase) {
    // What counts is where the path ends up, not the steps on the way: "missing/../../v/in.mp4"
    // leaves the base and comes back, and is accepted. Names that do not exist resolve too, so
    // callers must check for existence themselves. A "~" in the relative part is an ordinary
    // directory name.
    const std::pair<std::string, fs::path> rows[] = {
        {"a/../in.mp4", base / "in.mp4"},
        {"", base},
        {".", base},
        {"~/x.mp4", base / "~" / "x.mp4"},
        {"missing/../../v/in.mp4", base / "in.mp4"},
        {"nothing/here.mp4", base / "nothing" / "here.mp4"},
        {"link_in.mp4", base / "in.mp4"},
        {"a//./b.mp4", base / "a" / "b.mp4"},
    };
    for (const auto& [rel, want] : rows)
        EXPECT_EQ(safe_resolve(base.string(), rel), want) << rel;
    // A base reached through a link is resolved before the comparison.
    EXPECT_EQ(safe_resolve((tmp.path() / "via_link").string(), "in.mp4"), base / "in.mp4");
    EXPECT_EQ(safe_resolve((tmp.path() / "nonexistent").string(), "a.mp4"),
              tmp.path() / "nonexistent" / "a.mp4");
}

TEST_F(SafeResolve, RefusesEveryEscape) {
    // The refusals cover plain dot-dot steps, absolute paths, and links whose target lies outside.
    // The embedded null needs the explicit length 7, because a string built from the bare literal
    // would end after "in" and name a path inside the base.
    const std::string rows[] = {
        "../other/x.mp4",
        "/etc/hosts",
        "a/../../x",
        "link_out.mp4",
        "a/up/x.mp4",
        "missing/../link_out.mp4",
        "../v2/in.mp4",
        std::string("in\0.mp4", 7),
        "..",
    };
    for (const auto& rel : rows) {
        // The message repeats the requested name unchanged, including the null byte in that row.
        EXPECT_EQ(refusal([&] { safe_resolve(base.string(), rel); }),
                  std::make_pair(400, "path escapes base directory: " + rel))
            << rel;
        // The same names must fail when the base is given through a link, since both sides are
        // compared after resolving.
        EXPECT_EQ(refusal([&] { safe_resolve((tmp.path() / "via_link").string(), rel); }).first,
                  400)
            << rel;
    }
}

TEST_F(SafeResolve, HomeOfTheBaseIsExpanded) {
    const char* old = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("HOME", tmp.path().c_str(), 1);
    EXPECT_EQ(safe_resolve("~/v", "in.mp4"), base / "in.mp4");
    EXPECT_EQ(refusal([&] { safe_resolve("~/v", "../out.mp4"); }).first, 400);
    // The old pointer serves only as a flag here. It tells a HOME that was unset from one that was
    // empty, so each is restored as it was.
    if (old)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(Videos, WalkListsVideosSortedByLowerCaseName) {
    temp_dir tmp;
    const fs::path d = tmp.path() / "lib";
    fs::create_directories(d);
    write_file(d / "b.MOV", "bb");
    write_file(d / "A.mp4", "a");
    fs::create_directories(d / "sub");
    // Its name sorts between A.mp4 and b.MOV although its path starts with "sub"; the order goes
    // by name and not by path.
    write_file(d / "sub" / "a.webm", "aaa");
    write_file(d / "notes.txt", "t");
    write_file(d / ".hidden.mkv", "h");
    write_file(d / ".mp4", "no extension");
    fs::create_directories(d / "clip.mp4"); // a directory is no video
    write_file(tmp.path() / "outside.avi", "12345");
    fs::create_directories(d / "deep" / ".cache");
    write_file(d / "deep" / ".cache" / "z.m4v", "z");
    // A link to a file is listed under the link's name. The broken link below is dropped, and the
    // linked directory is not entered, so hidden_by_link.mp4 must not appear.
    fs::create_symlink(tmp.path() / "outside.avi", d / "link.avi");
    fs::create_symlink(d / "nowhere.mp4", d / "broken.mp4");
    fs::create_directories(tmp.path() / "other");
    write_file(tmp.path() / "other" / "hidden_by_link.mp4", "x");
    fs::create_symlink(tmp.path() / "other", d / "linked_dir");

    const auto entries = walk(json(d.string()), VIDEO_EXTS);
    // Compared in lower case, "a.mp4" precedes "a.webm" and "b.mov", and the dot of ".hidden.mkv"
    // sorts before any letter. Hidden files and hidden directories are both included.
    EXPECT_EQ(
        names_of(entries),
        (std::vector<std::string>{".hidden.mkv .hidden.mkv", "A.mp4 A.mp4", "a.webm sub/a.webm",
                                  "b.MOV b.MOV", "link.avi link.avi", "z.m4v deep/.cache/z.m4v"}));
    // Index 4 is link.avi in the order checked above.
    const auto& link = entries[4];
    EXPECT_EQ(link.size, 5u) << "a link has its target's size";
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "outside.avi").c_str(), &st), 0);
    // stat follows links, so the expected time is the target's, built as seconds plus nanoseconds
    // divided by 1e9.
    EXPECT_DOUBLE_EQ(link.mtime, static_cast<double>(st.st_mtim.tv_sec) +
                                     static_cast<double>(st.st_mtim.tv_nsec) / 1e9);

    // A missing directory, or a setting that names a file, gives an empty list instead of an
    // error.
    EXPECT_TRUE(walk(json((d / "missing").string()), VIDEO_EXTS).empty());
    EXPECT_TRUE(walk(json((d / "A.mp4").string()), VIDEO_EXTS).empty());
}

TEST(Videos, ListingAnswers) {
    temp_dir tmp;
    write_file(tmp.path() / "x.mp4", "1234");
    EXPECT_EQ(
        list_videos(json("")),
        json::parse(
            R"({"videos_dir": "", "videos": [], "warning": "qd.videos_dir not configured"})"));
    EXPECT_EQ(list_videos(std::nullopt)["warning"], "qd.videos_dir not configured");
    // A configured directory that does not exist lists nothing and carries no warning; the warning
    // is kept for a missing setting.
    const json missing = list_videos(json("/no/such/dir"));
    EXPECT_EQ(missing, json::parse(R"({"videos_dir": "/no/such/dir", "videos": []})"));
    const json one = list_videos(json(tmp.path().string()));
    ASSERT_EQ(one["videos"].size(), 1u);
    const json& e = one["videos"][0];
    // Reads the keys through iterators because their order is part of what is checked.
    EXPECT_EQ(
        std::vector<std::string>({"name", "path", "size", "mtime"}),
        (std::vector<std::string>{e.begin().key(), std::next(e.begin()).key(),
                                  std::next(e.begin(), 2).key(), std::next(e.begin(), 3).key()}));
    EXPECT_EQ(e["size"], 4);
    EXPECT_TRUE(e["mtime"].is_number_float());
}

TEST(Videos, MoodGroupingFollowsTheSortedNames) {
    const std::vector<std::string> moods = {"欢快", "悲伤", "浪漫", "励志", "平静", "激动",
                                            "怀旧", "愤怒", "紧张", "梦幻", "史诗", "俏皮"};
    // A mood must be a prefix of the file name, so "01平静.mp4" joins no group, and neither does
    // "其他.mp4". Groups appear in the order in which the sorted names first reach them, not in the
    // order of the mood list.
    const json grouped = group_mood_videos(
        {"平静1.mp4", "欢快.MP4", "励志a.mov", "平静2.webm", "其他.mp4", "01平静.mp4"}, moods);
    EXPECT_EQ(grouped.dump(),
              json::parse(R"({"励志": ["励志a.mov"], "平静": ["平静1.mp4", "平静2.webm"],
                                              "欢快": ["欢快.MP4"]})")
                  .dump());
    // The first mood in list order wins when two are prefixes.
    EXPECT_EQ(group_mood_videos({"ab.mp4"}, {"a", "ab"}).dump(), R"({"a":["ab.mp4"]})");
    // "a.mp4" and "A.mp4" are equal in lower case and keep their input order, while the mood
    // prefix itself is matched with case.
    EXPECT_EQ(group_mood_videos({"B.mp4", "a.mp4", "A.mp4"}, {"a", "A", "B"}).dump(),
              R"({"a":["a.mp4"],"A":["A.mp4"],"B":["B.mp4"]})");
}

TEST(Videos, MoodIndexReadsTheFrontEndFolder) {
    temp_dir tmp;
    const std::vector<std::string> moods = {"平静", "欢快"};
    EXPECT_EQ(mood_video_index(std::nullopt, moods).dump(), R"({"moods":{}})");
    // A front-end directory without the video/mood folder gives the same empty index as no
    // directory at all.
    EXPECT_EQ(mood_video_index(tmp.path(), moods).dump(), R"({"moods":{}})");
    const fs::path folder = tmp.path() / "video" / "mood";
    fs::create_directories(folder / "平静sub");
    write_file(folder / "平静1.mp4", "x");
    write_file(folder / "平静.txt", "x");
    write_file(folder / "平静sub" / "平静2.mp4", "x");
    write_file(folder / ".平静hidden.mp4", "x");
    // Only one of the four files counts: the index skips the .txt file, does not descend into
    // subfolders, and the hidden name starts with a dot and not with the mood.
    EXPECT_EQ(mood_video_index(tmp.path(), moods).dump(), R"({"moods":{"平静":["平静1.mp4"]}})");
}

TEST(Videos, SongMatch) {
    temp_dir tmp;
    const fs::path d = tmp.path();
    write_file(d / "Song.mov", "1");
    write_file(d / "Song.mp4", "22");
    write_file(d / "Other.live.mp4", "1");
    write_file(d / "Other.mp4", "1");
    write_file(d / "Song (Live).mp4", "1");
    fs::create_directories(d / "my clips");
    write_file(d / "my clips" / "Über.mp4", "1");
    const json dir(d.string());
    auto matched = [&](const std::string& song) { return match_video(dir, song)["matched"]; };
    // "Song (Live).mp4" sorts before "Song.mov" because a space precedes a dot, yet it is not
    // chosen, so a bare prefix is not enough. Among the real candidates the first in sorted order
    // wins, .mov before .mp4.
    EXPECT_EQ(matched("Song"), "Song.mov");
    // The song may be followed by more than an extension: "Other.live.mp4" matches and sorts
    // before "Other.mp4".
    EXPECT_EQ(matched("Other"), "Other.live.mp4");
    EXPECT_EQ(matched("Song (Live)"), "Song (Live).mp4");
    // Matching keeps case, unlike the sorting.
    EXPECT_EQ(matched("song"), nullptr);
    EXPECT_EQ(matched(" "), nullptr);
    EXPECT_EQ(matched("Song.mov"), nullptr);
    const json u = match_video(dir, "Über");
    // In the stream link the space and the UTF-8 bytes of Ü are percent-encoded while the slash
    // between the path parts stays, so the link still has two segments.
    EXPECT_EQ(
        u.dump(),
        R"({"matched":"Über.mp4","path":"my clips/Über.mp4","stream_url":"/api/videos/stream/my%20clips/%C3%9Cber.mp4","size":1})");
    EXPECT_EQ(match_video(dir, "nothing").dump(),
              R"({"matched":null,"reason":"no video matched"})");
    EXPECT_EQ(match_video(json(""), "Song").dump(),
              R"({"matched":null,"reason":"qd.videos_dir not configured"})");
    // Both the song and the directory are missing here; the 400 shows that the song is checked
    // first.
    EXPECT_EQ(refusal([&] { match_video(json(""), ""); }),
              std::make_pair(400, std::string("song query parameter is required")));
}

TEST(Videos, StreamRefusalsInOrder) {
    temp_dir tmp;
    const fs::path d = tmp.path() / "lib";
    fs::create_directories(d / "sub");
    write_file(d / "notes.txt", "t");
    write_file(d / "movie.bin", "b");
    write_file(tmp.path() / "outside.mp4", "o");
    fs::create_symlink(d / "movie.bin", d / "clip.mp4");
    fs::create_symlink(tmp.path() / "outside.mp4", d / "out.mp4");
    const json dir(d.string());
    http::request req;
    req.method = "GET";
    auto refused = [&](const std::optional<json>& setting, const std::string& name) {
        return refusal([&] { stream_video(setting, name, req); });
    };
    // The name would escape as well, but the missing setting is reported first.
    EXPECT_EQ(refused(json(""), "../x"),
              std::make_pair(503, std::string("qd.videos_dir not configured")));
    EXPECT_EQ(refused(dir, "../x.mp4"),
              std::make_pair(400, std::string("path escapes base directory: ../x.mp4")));
    EXPECT_EQ(refused(dir, "out.mp4").first, 400);
    // An empty name resolves to the base itself, which is a directory and so no video.
    EXPECT_EQ(refused(dir, ""), std::make_pair(404, std::string("video not found: ")));
    EXPECT_EQ(refused(dir, "sub"), std::make_pair(404, std::string("video not found: sub")));
    EXPECT_EQ(refused(json((d / "none").string()), "a.mp4"),
              std::make_pair(404, std::string("video not found: a.mp4")));
    EXPECT_EQ(refused(json(5), "a.mp4").first, 404)
        << "a setting that is no text names no directory";
    // From here on the request carries a malformed Range, so the next two refusals prove that the
    // file type is checked before the range.
    req.headers.emplace("Range", "garbage");
    EXPECT_EQ(refused(dir, "notes.txt"),
              std::make_pair(400, std::string("unsupported file type: .txt")));
    // The name says .mp4, but the link leads to movie.bin; the type is judged by the resolved
    // file.
    EXPECT_EQ(refused(dir, "clip.mp4"),
              std::make_pair(400, std::string("unsupported file type: .bin")));
    // With an existing file of an accepted type, the malformed range finally becomes the reason
    // for refusal.
    write_file(d / "real.mp4", std::string(1000, 'v'));
    EXPECT_EQ(refused(dir, "real.mp4"), std::make_pair(416, std::string("invalid Range header")));
}

TEST(Videos, StreamAnswers) {
    temp_dir tmp;
    const fs::path d = tmp.path();
    write_file(d / "movie.MP4", std::string(1000, 'v'));
    fs::create_symlink(d / "movie.MP4", d / "clip.mp4");
    write_file(d / "empty.webm", "");
    const json dir(d.string());
    http::request req;
    req.method = "GET";

    http::response whole = stream_video(dir, "clip.mp4", req);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.get_header("Content-Type"), "video/mp4");
    // The download name is that of the link's target, and its upper-case extension still gave
    // video/mp4 above.
    EXPECT_EQ(whole.get_header("Content-Disposition"), "attachment; filename=\"movie.MP4\"");
    EXPECT_EQ(whole.get_header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(whole.get_header("ETag") && whole.get_header("Last-Modified"));
    ASSERT_TRUE(whole.file);
    EXPECT_EQ(whole.file->length, 1000u);

    req.headers.emplace("Range", "bytes=100-199");
    http::response part = stream_video(dir, "clip.mp4", req);
    EXPECT_EQ(part.status, 206);
    // Comparing the whole list fixes the order and also shows that a partial answer has no ETag,
    // Last-Modified or Content-Disposition.
    EXPECT_EQ(part.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "video/mp4"},
                                {"Content-Range", "bytes 100-199/1000"},
                                {"Accept-Ranges", "bytes"}}));
    ASSERT_TRUE(part.file);
    EXPECT_EQ(part.file->offset, 100u);
    // Both ends of a range are inclusive, so 100 to 199 is 100 bytes.
    EXPECT_EQ(part.file->length, 100u);

    // emplace does not replace an existing entry, so the former Range has to go first.
    req.headers.clear();
    req.headers.emplace("Range", "bytes=0-");
    http::response empty = stream_video(dir, "empty.webm", req);
    // An empty file has no byte 0, so even "bytes=0-" cannot be satisfied. This 416 comes back as
    // a response, whereas the malformed header is thrown as an error.
    EXPECT_EQ(empty.status, 416);
    EXPECT_EQ(empty.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Range", "bytes */0"}}));
    EXPECT_TRUE(empty.body.empty());
    EXPECT_FALSE(empty.file);
}

TEST(Videos, FontFiles) {
    temp_dir tmp;
    const fs::path d = tmp.path() / "fonts";
    fs::create_directories(d / "sub");
    write_file(d / "b.ttf", "bb");
    write_file(d / "A.otf", "a");
    write_file(d / "sub" / "c.woff", "ccc");
    write_file(d / "FONT.TTF", "F");
    write_file(d / ".woff", "no extension");
    write_file(d / "y.bin", "yyyy");
    fs::create_symlink(d / "y.bin", d / "x.ttf");
    const json dir(d.string());
    const json listing = list_media(fonts::KIND, dir);
    std::vector<std::string> names;
    for (const auto& e : listing["fonts"])
        names.push_back(e["path"].get<std::string>() + ":" + std::to_string(e["size"].get<int>()));
    // The listing goes by the link's own name, so x.ttf appears, with the 4 bytes of its target
    // y.bin. The file ".woff" has no extension and is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"A.otf:1", "b.ttf:2", "sub/c.woff:3", "FONT.TTF:1",
                                               "x.ttf:4"}));
    EXPECT_EQ(listing["fonts_dir"], d.string());
    EXPECT_EQ(list_media(fonts::KIND, json("")).dump(),
              R"({"fonts_dir":"","fonts":[],"warning":"qd.fonts_dir not configured"})");

    http::request req;
    req.method = "GET";
    http::response font = get_media(fonts::KIND, dir, "FONT.TTF", req);
    EXPECT_EQ(font.status, 200);
    EXPECT_EQ(font.get_header("Content-Type"), "font/ttf");
    auto refused = [&](const std::optional<json>& setting, const std::string& name) {
        return refusal([&] { get_media(fonts::KIND, setting, name, req); });
    };
    EXPECT_EQ(refused(json(""), "a.ttf"),
              std::make_pair(503, std::string("qd.fonts_dir not configured")));
    // Listed above but refused here, because the request is judged by the resolved y.bin. For
    // fonts a wrong type is a 404, where a video gets a 400.
    EXPECT_EQ(refused(dir, "x.ttf"), std::make_pair(404, std::string("font not found: x.ttf")));
    EXPECT_EQ(refused(dir, ".woff"), std::make_pair(404, std::string("font not found: .woff")));
    EXPECT_EQ(refused(dir, ""), std::make_pair(404, std::string("font not found: ")));
    EXPECT_EQ(refused(dir, "sub"), std::make_pair(404, std::string("font not found: sub")));
    EXPECT_EQ(refused(dir, "/etc/hosts").first, 400);
    EXPECT_EQ(refused(json((d / "none").string()), "a.ttf"),
              std::make_pair(404, std::string("font not found: a.ttf")));

    // The file response's own answers: one range, and a 304 for the tag the client holds.
    req.headers.emplace("Range", "bytes=1-");
    http::response part = get_media(fonts::KIND, dir, "b.ttf", req);
    EXPECT_EQ(part.status, 206);
    // The file has 2 bytes, so an open range from 1 covers just the last one.
    EXPECT_EQ(part.get_header("Content-Range"), "bytes 1-1/2");
    req.headers.clear();
    // The tag comes from the full answer for FONT.TTF, so the request below must name that same
    // file to get the 304.
    req.headers.emplace("If-None-Match", *font.get_header("ETag"));
    EXPECT_EQ(get_media(fonts::KIND, dir, "FONT.TTF", req).status, 304);
}

} // namespace
} // namespace qd::routes::videos
