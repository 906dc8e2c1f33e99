// The media library of the real service: library videos streamed whole and in ranges (checked
// by hash), the path check on the path as the client sent it, a reader that stalls, uploads
// generated on the fly and streamed in uneven pieces, fonts, logos and the logo layout.
#include <vector>

#include <gtest/gtest.h>

#include <support/media.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// The library, fonts and logos in the service's own directory.
service_options media_options(bool fonts = true) {
    service_options o;
    o.config = quiet_config();
    // The callback gets the directory as its argument because the three paths depend on it. It
    // parses the config.json it finds there and changes just these keys, so the settings from
    // quiet_config() stay as they are.
    o.prepare = [fonts](const fs::path& dir) {
        json cfg = json::parse(read_file(dir / "config.json"));
        cfg["qd"]["videos_dir"] = (dir / "lib").string();
        // An empty fonts_dir stands for "not configured". The font files are created below in
        // either case, so a test can start without fonts and point the setting at them later.
        cfg["qd"]["fonts_dir"] = fonts ? (dir / "fonts").string() : "";
        cfg["qd"]["logos_dir"] = (dir / "logos").string();
        write_file(dir / "config.json", cfg.dump());
        fs::create_directories(dir / "lib" / "sub");
        // The 1000 bytes matter: the suffix range 900-999 and the refused end at byte 1000 are
        // worked out from this size. The upper-case extension checks that matching ignores case.
        write_file(dir / "lib" / "b.MOV", random_bytes(1000, 1));
        // 3 MiB and 5 bytes, 3145733 in all, so the last piece of a stream is an uneven one and
        // the range up to byte 2999999 still lies inside the file.
        write_file(dir / "lib" / "A.mp4", random_bytes(3 * 1024 * 1024 + 5, 2));
        write_file(dir / "lib" / "sub" / "a.webm", random_bytes(10, 3));
        write_file(dir / "lib" / "notes.txt", "text");
        write_file(dir / "outside.mp4", "outside");
        // The link's own path is inside the library but its target is not. The listing shows it,
        // and streaming it must be refused.
        fs::create_symlink(dir / "outside.mp4", dir / "lib" / "out.mp4");
        fs::create_directories(dir / "static" / "video" / "mood");
        write_file(dir / "static" / "index.html", "<!doctype html>");
        // Two of these must not show up in the mood answer: 其他.mp4 has no mood the service knows,
        // and 平静.txt has a mood but no video extension.
        for (const char* n :
             {"平静1.mp4", "欢快.MP4", "励志a.mov", "平静2.webm", "其他.mp4", "平静.txt"})
            write_file(dir / "static" / "video" / "mood" / n, "m");
        fs::create_directories(dir / "fonts" / "sub");
        write_file(dir / "fonts" / "FONT.TTF", random_bytes(70000, 4));
        write_file(dir / "fonts" / "sub" / "c.woff", "c");
        fs::create_directories(dir / "logos");
        write_file(dir / "logos" / "logo.svg", "<svg/>");
    };
    return o;
}

// Follows a video the way a page does, from listing to match to the stream_url that the match
// returns, then goes through the range forms and the paths that must be refused.
TEST(MediaService, LibraryListedMatchedAndStreamed) {
    service s(media_options());
    const fs::path lib = s.dir() / "lib";
    auto listing = http_get(s.port(), "/api/videos").json_body();
    EXPECT_EQ(listing["videos_dir"], lib.string());
    std::vector<std::string> paths;
    for (const auto& v : listing["videos"])
        paths.push_back(v["path"]);
    // The order is by file name without regard to case or folder: a.mp4, a.webm, b.mov, out.mp4.
    // Sorting by whole path would put sub/a.webm last. notes.txt is left out for its extension.
    EXPECT_EQ(paths, (std::vector<std::string>{"A.mp4", "sub/a.webm", "b.MOV", "out.mp4"}));
    // Compared as text, so the order of the moods and of the files within each mood counts as well
    // as the content.
    EXPECT_EQ(
        http_get(s.port(), "/api/mood-videos").body,
        R"({"moods":{"励志":["励志a.mov"],"平静":["平静1.mp4","平静2.webm"],"欢快":["欢快.MP4"]}})");

    auto match = http_get(s.port(), "/api/videos/match?song=A").json_body();
    ASSERT_EQ(match["matched"], "A.mp4");
    const std::string video = read_file(lib / "A.mp4");
    auto whole = http_get(s.port(), match["stream_url"].get<std::string>());
    ASSERT_EQ(whole.status, 200);
    // Digests are compared instead of bodies, so a mismatch prints two short strings and not 3 MiB
    // of binary data.
    EXPECT_EQ(sha256(whole.body), sha256(video));
    EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
    EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"A.mp4\"");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(video.size()));
    EXPECT_TRUE(whole.header("ETag") && whole.header("Last-Modified"));

    // Both ends of a byte range are inclusive: 1000000-2999999 is 2999999 - 1000000 + 1 = 2000000
    // bytes, the length given to substr below.
    auto range = http_call(s.port(), "GET", "/api/videos/stream/A.mp4", "",
                           {{"Range", "bytes=1000000-2999999"}});
    ASSERT_EQ(range.status, 206);
    EXPECT_EQ(range.header("Content-Range"),
              "bytes 1000000-2999999/" + std::to_string(video.size()));
    EXPECT_EQ(sha256(range.body), sha256(std::string_view(video).substr(1000000, 2000000)));
    // A range without a start asks for the last bytes: -100 of 1000 bytes begins at 1000 - 100 =
    // 900 and ends at 999.
    auto suffix =
        http_call(s.port(), "GET", "/api/videos/stream/b.MOV", "", {{"Range", "bytes=-100"}});
    EXPECT_EQ(suffix.header("Content-Range"), "bytes 900-999/1000");
    EXPECT_EQ(suffix.header("Content-Type"), "video/quicktime");
    EXPECT_EQ(suffix.body, read_file(lib / "b.MOV").substr(900));

    // More than one range in a header is not served as a multipart answer. It counts as an invalid
    // header and gets a JSON detail, unlike the range past the end below.
    auto bad =
        http_call(s.port(), "GET", "/api/videos/stream/b.MOV", "", {{"Range", "bytes=0-1,5-6"}});
    EXPECT_EQ(bad.status, 416);
    EXPECT_EQ(bad.json_body()["detail"], "invalid Range header");
    // The last byte of the file has index 999, so an end of 1000 is one too far. The range is
    // refused, not shortened, and the answer carries the real size in Content-Range with no body
    // and no content type.
    auto outside =
        http_call(s.port(), "GET", "/api/videos/stream/b.MOV", "", {{"Range", "bytes=0-1000"}});
    EXPECT_EQ(outside.status, 416);
    EXPECT_EQ(outside.header("Content-Range"), "bytes */1000");
    EXPECT_EQ(outside.body, "");
    EXPECT_FALSE(outside.header("Content-Type"));

    // The path as the client sent it: a literal "../" reaches the check and gets its detail.
    for (const char* target : {"/api/videos/stream/../x.mp4", "/api/videos/stream/%2e%2e%2fx.mp4",
                               "/api/videos/stream/sub/../../x.mp4"}) {
        auto r = http_get(s.port(), target);
        EXPECT_EQ(r.status, 400) << target;
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        // The rest of the detail differs from target to target.
        EXPECT_EQ(
            r.json_body()["detail"].get<std::string>().rfind("path escapes base directory: ", 0),
            0u)
            << target;
    }
    EXPECT_EQ(http_get(s.port(), "/api/videos/stream/../x.mp4").json_body()["detail"],
              "path escapes base directory: ../x.mp4");
    // The name alone passes a textual check, having no ".." in it. The 400 shows that links are
    // followed before the path is compared with the base.
    EXPECT_EQ(http_get(s.port(), "/api/videos/stream/out.mp4").status, 400) << "a link out";
    // The file exists inside the library, so it is the extension that is refused here, not the
    // path.
    EXPECT_EQ(http_get(s.port(), "/api/videos/stream/notes.txt").json_body()["detail"],
              "unsupported file type: .txt");
    EXPECT_EQ(http_get(s.port(), "/api/videos/stream/").json_body()["detail"], "video not found: ");
}

// One client takes the first bytes of a 16 MiB answer and stops reading. Others must be served
// meanwhile, and the stalled answer must still arrive complete and unchanged afterwards.
TEST(MediaService, StalledReaderHoldsUpNoOne) {
    service s(media_options());
    const std::string big = random_bytes(16 * 1024 * 1024, 9);
    write_file(s.dir() / "lib" / "big.mp4", big);
    // Larger than what the two sockets' buffers hold: the answer stalls until it is read.
    raw_client slow(s.port());
    slow.send("GET /api/videos/stream/big.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = slow.read_some(100); // the answer has begun, and stalls
    ASSERT_FALSE(got.empty());
    // These requests run while the first answer is stuck. A service that blocked on that write
    // would leave them unanswered.
    for (int i = 0; i < 5; ++i) {
        auto r =
            http_call(s.port(), "GET", "/api/videos/stream/A.mp4", "", {{"Range", "bytes=0-99"}});
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
    }
    // The stalled answer is whole once read.
    while (got.find("\r\n\r\n") == std::string::npos)
        got += slow.read_some(65536);
    hasher body;
    // Reads take no notice of where the header ends, so the first body bytes may already be in
    // got. With the blank line at 200 and 300 bytes read, 300 - 204 = 96 of them belong to the
    // body and must be counted and hashed.
    std::size_t received = got.size() - (got.find("\r\n\r\n") + 4);
    body.add(std::string_view(got).substr(got.find("\r\n\r\n") + 4));
    // The end is found by counting. An HTTP/1.1 connection stays open after an answer by default,
    // so waiting for a close could wait in vain.
    while (received < big.size()) {
        std::string more = slow.read_some(256 * 1024);
        // An empty read means nothing more is coming. Without this check received would stop
        // growing and the loop would never end.
        ASSERT_FALSE(more.empty());
        received += more.size();
        body.add(more);
    }
    EXPECT_EQ(body.hex(), sha256(big));
}

TEST(MediaService, ReaderThatLeavesMidStream) {
    service s(media_options());
    write_file(s.dir() / "lib" / "big.mp4", random_bytes(16 * 1024 * 1024, 5));
    for (int i = 0; i < 3; ++i) {
        raw_client gone(s.port());
        gone.send("GET /api/videos/stream/big.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
        // The client waits for the start of the answer before it leaves, so that the service is in
        // the middle of streaming when the connection goes.
        ASSERT_FALSE(gone.read_some(100).empty());
        // Closed with unread data: the peer resets, and the next write to it fails.
    }
    // The service outlives the failed writes (a broken pipe must not end it). Nothing it says
    // marks a failed write, so the wait for an exit it must not make is a fixed one.
    EXPECT_FALSE(s.wait_exit(std::chrono::milliseconds(500))) << s.log();
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
}

// Takes one upload through its whole life: sent in pieces, stored under a new name, listed,
// streamed, deleted. A second connection then sends an empty upload with another request right
// behind it.
TEST(MediaService, UploadStoredServedAndDeleted) {
    service s(media_options());
    const fs::path dir = s.data_dir() / "custom_videos";
    const std::uint64_t size = 3 * 1024 * 1024 + 77;
    auto body = file_part("CLIP.MOV", size, "preamble\r\n");
    raw_client c(s.port());
    // The full length is announced before the content exists, so head, exactly size bytes and tail
    // must follow in this order. send_content returns the hash of what it sent, which is compared
    // with the stored file and the download.
    c.send(upload_request(body.length()) + body.head);
    const std::string hash = send_content(c, size, 5);
    c.send(body.tail);
    auto r = c.answer();
    ASSERT_EQ(r.status, 200) << r.body;
    json result = r.json_body();
    const std::string name = result["name"];
    // 32 generated characters and the 4 of ".mov". Nothing of the client's "CLIP" is kept but its
    // extension, in lower case.
    EXPECT_EQ(name.size(), 36u);
    EXPECT_TRUE(name.ends_with(".mov"));
    // Compared as text because equal JSON numbers may be written differently: 5 and 5.0 compare
    // equal as values but not as dumps.
    EXPECT_EQ(result.dump(), json({{"path", "custom_videos/" + name},
                                   {"name", name},
                                   {"size", size},
                                   {"mime", "video/quicktime"}})
                                 .dump());
    EXPECT_EQ(sha256(read_file(dir / name)), hash);
    // The finished file must not leave its partial one behind.
    EXPECT_TRUE(part_files(dir).empty());
    EXPECT_TRUE(s.wait_log("Custom video saved: custom_videos/" + name + " (" +
                           std::to_string(size) + " bytes)"));

    EXPECT_EQ(http_get(s.port(), "/api/custom-videos").json_body()["videos"][0]["name"], name);
    // The path from the upload's answer works behind the route with its "custom_videos/" in front,
    // and the bare name works too, as the range request below shows.
    auto whole = http_get(s.port(), "/api/custom-videos/custom_videos/" + name);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(sha256(whole.body), hash);
    EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
    auto part =
        http_call(s.port(), "GET", "/api/custom-videos/" + name, "", {{"Range", "bytes=-5000"}});
    ASSERT_EQ(part.status, 206);
    EXPECT_EQ(part.body, read_file(dir / name).substr(size - 5000));
    auto invalid =
        http_call(s.port(), "GET", "/api/custom-videos/" + name, "", {{"Range", "bytes=1-2-3"}});
    EXPECT_EQ(invalid.status, 416);
    EXPECT_EQ(invalid.json_body()["detail"], "Invalid range: bytes=1-2-3");

    // Leading folders are ignored and the last component names the video, so this deletes the real
    // file. The repeat with the bare name then finds nothing.
    EXPECT_EQ(http_call(s.port(), "DELETE", "/api/custom-videos/a/b/" + name).body,
              R"({"ok":true})");
    EXPECT_EQ(http_get(s.port(), "/api/custom-videos").body, R"({"videos":[]})");
    EXPECT_EQ(http_call(s.port(), "DELETE", "/api/custom-videos/" + name).json_body()["detail"],
              "Video not found: " + name);

    // An empty upload is stored too, a second connection reuses nothing of the first, and a
    // request sent right behind the body is the next request, not part of the upload.
    auto empty = file_part("e.webm", 0);
    raw_client c2(s.port());
    c2.send(upload_request(empty.length()) + empty.head + empty.tail +
            "GET /api/custom-videos HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto e = c2.answer();
    ASSERT_EQ(e.status, 200) << e.body;
    EXPECT_EQ(e.json_body()["size"], 0);
    EXPECT_EQ(e.json_body()["mime"], "video/webm");
    // Answers on one connection come in the order of the requests. This listing already has the
    // empty upload in it, so the second request was handled after the file was stored.
    auto listed = c2.answer();
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.json_body()["videos"][0]["name"], e.json_body()["name"]);
}

// Sends uploads that are each wrong in one way and checks the status and detail of each. At the
// end nothing may be listed and no partial file may remain.
TEST(MediaService, UploadRefusals) {
    service s(media_options());
    const fs::path dir = s.data_dir() / "custom_videos";
    auto send_whole = [&](const std::string& content_type, const std::string& body) {
        return http_call(s.port(), "POST", "/api/custom-videos/upload", body,
                         {{"Content-Type", content_type}});
    };
    const std::string mp = "multipart/form-data; boundary=" + UPLOAD_BOUNDARY;
    // The part is built for a size of 0 because the content is put between head and tail by hand.
    auto b = file_part("movie.mkv", 0);
    auto r = send_whole(mp, b.head + "abc" + b.tail);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body()["detail"],
              "Unsupported video format: .mkv. Allowed: .m4v, .mov, .mp4, .webm");
    // A name that is just a leading dot and letters has no extension, so the detail shows an empty
    // one between the colon and the full stop.
    b = file_part(".mp4", 0);
    EXPECT_EQ(send_whole(mp, b.head + b.tail).json_body()["detail"],
              "Unsupported video format: . Allowed: .m4v, .mov, .mp4, .webm");
    // An empty file name counts as no file, even though the part has content.
    b = file_part("", 0);
    EXPECT_EQ(send_whole(mp, b.head + "abc" + b.tail).json_body()["detail"], "No file provided");
    // A well-formed form with a "title" field and no "file" field. The refusal is a 422 that names
    // the missing field, where a bad file gets a 400.
    const std::string other = "--" + UPLOAD_BOUNDARY +
                              "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nx\r\n--" +
                              UPLOAD_BOUNDARY + "--\r\n";
    r = send_whole(mp, other);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json_body()["detail"][0]["loc"], json::array({"body", "file"}));
    EXPECT_EQ(send_whole("application/json", "{}").status, 422);
    // The content runs to the end of the request with no closing boundary, so the part never ends
    // and the body cannot be parsed.
    b = file_part("cut.mp4", 0);
    r = send_whole(mp, b.head + "no closing boundary");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body()["detail"], "There was an error parsing the body");
    EXPECT_EQ(http_get(s.port(), "/api/custom-videos").body, R"({"videos":[]})");
    EXPECT_TRUE(part_files(dir).empty());
}

TEST(MediaService, UploadOfAClientThatLeaves) {
    service s(media_options());
    const fs::path dir = s.data_dir() / "custom_videos";
    {
        auto body = file_part("gone.mp4", 8 * 1024 * 1024);
        raw_client c(s.port());
        c.send(upload_request(body.length()) + body.head);
        // Half of the announced 8 MiB is sent, so the service is still waiting for the rest when
        // the client goes at the end of this block.
        send_content(c, body.content, 6, 4 * 1024 * 1024);
        // The partial file must be seen before the connection closes. Otherwise the check for its
        // removal could pass because the upload had not begun.
        ASSERT_TRUE(wait_for([&] { return part_files(dir).size() == 1; }));
    }
    // The service learns of the close in its own time, so the removal is waited for and not
    // checked at once.
    EXPECT_TRUE(wait_for([&] { return part_files(dir).empty(); }));
    EXPECT_EQ(http_get(s.port(), "/api/custom-videos").body, R"({"videos":[]})");
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
}

// Starts with no font directory and sets one through the configuration while the service runs. The
// logos, configured from the start, are checked in between.
TEST(MediaService, FontsAndLogos) {
    service s(media_options(false));
    EXPECT_EQ(http_get(s.port(), "/api/fonts").body,
              R"({"fonts_dir":"","fonts":[],"warning":"qd.fonts_dir not configured"})");
    auto off = http_get(s.port(), "/api/fonts/FONT.TTF");
    EXPECT_EQ(off.status, 503);
    EXPECT_EQ(off.json_body()["detail"], "qd.fonts_dir not configured");
    auto logos = http_get(s.port(), "/api/logos").json_body();
    EXPECT_EQ(logos["logos"][0]["name"], "logo.svg");
    auto logo = http_get(s.port(), "/api/logos/logo.svg");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(logo.body, "<svg/>");
    // The encoded slash must be decoded before the check. ../outside.mp4 is a file that really
    // exists beside the logos folder, so a 400 here is the path check at work and not a missing
    // file.
    auto escape = http_get(s.port(), "/api/logos/..%2Foutside.mp4");
    EXPECT_EQ(escape.status, 400);
    EXPECT_EQ(escape.json_body()["detail"], "path escapes base directory: ../outside.mp4");
    EXPECT_EQ(http_get(s.port(), "/api/logos/").json_body()["detail"], "logo not found: ");

    // The whole configuration is read, changed in one place and sent back, so the other settings
    // keep their values. The fonts must then be served without a restart.
    auto cfg = http_get(s.port(), "/api/config").json_body();
    cfg["qd"]["fonts_dir"] = (s.dir() / "fonts").string();
    ASSERT_EQ(http_json(s.port(), "PUT", "/api/config", json{{"data", cfg}}).status, 200);
    auto fonts = http_get(s.port(), "/api/fonts").json_body();
    ASSERT_EQ(fonts["fonts"].size(), 2u);
    // c.woff comes before FONT.TTF, since names are ordered without regard to case or folder. By
    // whole path in byte order FONT.TTF would be first.
    EXPECT_EQ(fonts["fonts"][0]["path"], "sub/c.woff");
    auto font = http_get(s.port(), "/api/fonts/FONT.TTF");
    EXPECT_EQ(font.header("Content-Type"), "font/ttf");
    EXPECT_EQ(sha256(font.body), sha256(read_file(s.dir() / "fonts" / "FONT.TTF")));
}

TEST(MediaService, LogoLayoutSavedAndAnnounced) {
    service s(media_options());
    EXPECT_EQ(http_get(s.port(), "/api/logo-config").body, "{}");
    ws_client page(s.port(), "/api/monitor");
    // Reading the snapshot first makes sure the page is connected before the save. An event sent
    // earlier than that could be missed.
    ASSERT_TRUE(page.read_json()); // the snapshot
    const json doc = json::parse(R"({"logos": [{"name": "标志", "x": 0.5}], "a": 1})");
    auto r = http_json(s.port(), "PUT", "/api/logo-config", doc);
    EXPECT_EQ(r.body, R"({"ok":true,"revision":1})");
    // Messages of other kinds may come first and are skipped. If the messages end without the
    // right one, this stays empty and the assertion after the loop fails.
    std::optional<json> event;
    while (auto m = page.read_json())
        if ((*m)["kind"] == "logo_config_changed") {
            event = m;
            break;
        }
    ASSERT_TRUE(event);
    // The three fields are kind, revision and ts. The layout itself is not in the event, so a page
    // has to fetch it.
    EXPECT_EQ(event->size(), 3u);
    EXPECT_EQ((*event)["revision"], 1);
    EXPECT_TRUE((*event)["ts"].is_number());
    EXPECT_EQ(http_get(s.port(), "/api/logo-config").body, doc.dump());
    EXPECT_NE(read_file(s.data_dir() / "logo_config.json").find("标志"), std::string::npos);
    auto refused = http_call(s.port(), "PUT", "/api/logo-config", "[1]",
                             {{"Content-Type", "application/json"}});
    EXPECT_EQ(refused.status, 422);
    // Revision 2 directly after 1: the refused array used up no number. An empty object is a valid
    // layout.
    EXPECT_EQ(http_json(s.port(), "PUT", "/api/logo-config", json::object()).body,
              R"({"ok":true,"revision":2})");
}

// A layout file that cannot be read is an error, not an empty layout the page would then save
// over it; only text that is not JSON reads as {}.
TEST(MediaService, LogoLayoutThatCannotBeReadAnswers500) {
    service s(media_options());
    // A directory in the file's place makes reading fail for any user, while removed permissions
    // would not stop root.
    fs::create_directories(s.data_dir() / "logo_config.json");
    EXPECT_EQ(http_get(s.port(), "/api/logo-config").status, 500);
    fs::remove(s.data_dir() / "logo_config.json");
    // JSON cut off in the middle: the file can be read but not parsed, which is the case that
    // answers {}.
    write_file(s.data_dir() / "logo_config.json", "{\"logos\": [");
    auto r = http_get(s.port(), "/api/logo-config");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
}

} // namespace
} // namespace qd::test
