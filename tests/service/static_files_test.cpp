// The front-end directory as the real service serves it: redirects that never leave the server,
// and single byte ranges with the same validator, If-Range and 416 rules as the media library,
// for files small enough to be answered from memory and for files sent from the descriptor.
#include <gtest/gtest.h>

#include <support/media.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

constexpr std::size_t SMALL = 3000;            // read with the header, then kept in memory
constexpr std::size_t LARGE = 1024 * 1024 + 3; // sent from the descriptor

service_options front_end() {
    service_options o;
    o.config = quiet_config();
    o.prepare = [](const fs::path& dir) {
        write_file(dir / "static" / "index.html", "<h1>display</h1>");
        write_file(dir / "static" / "sub" / "index.html", "sub");
        write_file(dir / "static" / "small.bin", random_bytes(SMALL, 11));
        write_file(dir / "static" / "large.bin", random_bytes(LARGE, 12));
    };
    return o;
}

TEST(StaticFiles, RedirectsNameALocalPath) {
    service s(front_end());
    struct row {
        const char* target;
        const char* location;
    } rows[] = {
        {"/sub", "/sub/"},
        {"/sub?x=1", "/sub/?x=1"},
        {"//sub", "/sub/"},
        {"//evil.example/..", "/evil.example/../"},
        {"///evil.example/..", "/evil.example/../"},
        {"/%2fevil.example/..", "/evil.example/../"},
        {"/%2F%2Fevil.example/..", "/evil.example/../"},
        {"/\\evil.example/..", "/evil.example/../"},
        {"/%5cevil.example/..", "/evil.example/../"},
        {"/%20x/..", "/%20x/../"},
    };
    for (const auto& r : rows) {
        auto res = http_get(s.port(), r.target);
        EXPECT_EQ(res.status, 307) << r.target;
        EXPECT_EQ(res.header("Location"), r.location) << r.target;
    }
}

TEST(StaticFiles, SingleByteRanges) {
    service s(front_end());
    for (const char* name : {"small.bin", "large.bin"}) {
        const std::string path = std::string("/") + name;
        const std::string file = read_file(s.dir() / "static" / name);
        const std::string n = std::to_string(file.size());
        auto whole = http_get(s.port(), path);
        ASSERT_EQ(whole.status, 200) << name;
        EXPECT_EQ(sha256(whole.body), sha256(file)) << name;
        EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
        EXPECT_FALSE(whole.header("Content-Disposition")) << "shown in place, not downloaded";
        const std::string etag = whole.header("ETag").value_or("");
        const std::string modified = whole.header("Last-Modified").value_or("");
        ASSERT_FALSE(etag.empty() || modified.empty());

        struct row {
            std::string range, if_range;
            int status;
            std::size_t first, length; // of the body taken from the file
            std::string content_range;
        } rows[] = {
            {"bytes=0-99", "", 206, 0, 100, "bytes 0-99/" + n},
            {"bytes=1000-1999", "", 206, 1000, 1000, "bytes 1000-1999/" + n},
            {"bytes=-100", "", 206, file.size() - 100, 100,
             "bytes " + std::to_string(file.size() - 100) + "-" + std::to_string(file.size() - 1) +
                 "/" + n},
            {"bytes=2000-", "", 206, 2000, file.size() - 2000,
             "bytes 2000-" + std::to_string(file.size() - 1) + "/" + n},
            {"bytes=0-99999999", "", 206, 0, file.size(),
             "bytes 0-" + std::to_string(file.size() - 1) + "/" + n},
            {"bytes=" + n + "-", "", 416, 0, 0, "bytes */" + n},
            {"bytes=-0", "", 416, 0, 0, "bytes */" + n},
            // Several ranges, or one that cannot be read: the whole file.
            {"bytes=0-1,5-6", "", 200, 0, file.size(), ""},
            {"bytes=5-3", "", 200, 0, file.size(), ""},
            {"items=0-5", "", 200, 0, file.size(), ""},
            // If-Range: the range only for the version the client holds part of.
            {"bytes=0-99", etag, 206, 0, 100, "bytes 0-99/" + n},
            {"bytes=0-99", modified, 206, 0, 100, "bytes 0-99/" + n},
            {"bytes=0-99", "\"0-1\"", 200, 0, file.size(), ""},
            {"bytes=0-99", "W/" + etag, 200, 0, file.size(), ""},
            {"bytes=0-99", "Thu, 01 Jan 1970 00:00:00 GMT", 200, 0, file.size(), ""},
        };
        for (const auto& r : rows) {
            std::vector<std::pair<std::string, std::string>> headers{{"Range", r.range}};
            if (!r.if_range.empty())
                headers.emplace_back("If-Range", r.if_range);
            auto res = http_call(s.port(), "GET", path, "", headers);
            const std::string what = std::string(name) + " " + r.range + " " + r.if_range;
            EXPECT_EQ(res.status, r.status) << what;
            if (r.status == 416) {
                EXPECT_EQ(res.body, "") << what;
            } else {
                EXPECT_EQ(sha256(res.body),
                          sha256(std::string_view(file).substr(r.first, r.length)))
                    << what;
                EXPECT_EQ(res.header("Content-Length"), std::to_string(r.length)) << what;
            }
            if (r.content_range.empty())
                EXPECT_FALSE(res.header("Content-Range")) << what;
            else
                EXPECT_EQ(res.header("Content-Range"), r.content_range) << what;
        }
        // A copy still valid answers 304 before any range is looked at.
        auto again =
            http_call(s.port(), "GET", path, "", {{"Range", "bytes=0-9"}, {"If-None-Match", etag}});
        EXPECT_EQ(again.status, 304) << name;
        auto head = http_call(s.port(), "HEAD", path, "", {{"Range", "bytes=0-9"}});
        EXPECT_EQ(head.status, 206) << name;
        EXPECT_EQ(head.header("Content-Length"), "10") << name;
    }
}

} // namespace
} // namespace qd::test
