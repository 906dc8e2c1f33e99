// A request target as a client sends it: decoded into path and query, routed, and served from the
// front-end directory when no route takes it. Whatever the target, no file from outside the
// directory is ever answered, and a one-segment parameter never holds a "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <http/router.hpp>
#include <http/static_files.hpp>

namespace fs = std::filesystem;
namespace http = qd::http;

namespace {

// Only secret.txt, which lies beside root and not in it, holds this text, so finding it in an
// answer's body proves an escape.
constexpr const char* SECRET = "outside-the-front-end";

// The parent directories come first because an ofstream creates none and would fail without a
// word.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

struct site {
    fs::path base;
    std::unique_ptr<http::static_files> files;
    http::router routes;

    site() {
        // The process id keeps parallel fuzzers apart. Clearing the directory first matters
        // because creating a symlink throws when the name already exists.
        base = fs::temp_directory_path() / ("qd-fuzz-router-" + std::to_string(::getpid()));
        fs::remove_all(base);
        write(base / "secret.txt", SECRET);
        write(base / "root/index.html", "<p>index</p>");
        write(base / "root/404.html", "<p>missing</p>");
        write(base / "root/a.txt", "a");
        write(base / "root/sub/index.html", "<p>sub</p>");
        write(base / "root/sub/b.js", "b");
        // Of the four links only "up" stays inside, leading back to root/sub. "leak.txt" and
        // "abs.txt" reach the secret by a relative and an absolute target, and "parent" opens the
        // whole base directory.
        fs::create_directory_symlink("../sub", base / "root/sub/up");
        fs::create_symlink("../../secret.txt", base / "root/sub/leak.txt");
        fs::create_symlink(base / "secret.txt", base / "root/abs.txt");
        fs::create_directory_symlink("..", base / "root/parent");
        files = std::make_unique<http::static_files>(base / "root");
        // The handlers only fill the table: the harness looks routes up and never calls one, so
        // the null websocket handler does no harm.
        auto none = [](http::request&) { return http::response::empty(204); };
        routes.add_plain("GET", "/api/config", none);
        routes.add_plain("GET", "/api/config/{path:path}", none);
        routes.add_plain("PUT", "/api/config/{path:path}", none);
        routes.add_plain("GET", "/api/videos/{mood}/{name}", none);
        routes.add_plain("POST", "/api/players/{id}/select", none);
        routes.add_ws("/api/ws", nullptr);
    }
    ~site() { fs::remove_all(base); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static site s;
    FuzzedDataProvider in(data, size);
    http::request req;
    req.method = in.PickValueInArray({"GET", "HEAD", "PUT", "POST"});
    const bool upgrade = in.ConsumeBool();
    if (in.ConsumeBool())
        req.headers.emplace("If-None-Match", in.ConsumeRandomLengthString(64));
    req.target = in.ConsumeRemainingBytesAsString();
    http::split_target(req);
    if (req.path.empty())
        std::abort();

    auto found = s.routes.find(upgrade ? "WS" : req.method, req.path, upgrade);
    if (found.result != http::router::outcome::found) {
        // An unmatched "/api/x" ends here, while "/api" without the second slash goes on to the
        // static files.
        if (req.path.rfind("/api/", 0) == 0)
            return 0;
        // The front-end mount takes everything else.
        found.params["path"] = req.path;
    } else {
        // "path" is exempt because a {path:path} parameter may span segments, as "a/b" does in
        // "/api/config/a/b".
        for (const auto& [name, value] : found.params)
            if (name != "path" && (value.empty() || value.find('/') != std::string::npos))
                std::abort();
        return 0;
    }
    auto answer = s.files->serve(req, found.params["path"]);
    if (answer.body.find(SECRET) != std::string::npos)
        std::abort();
    // A file answer carries a path, so the body check cannot judge it. Resolving links turns
    // root/parent/secret.txt into base/secret.txt, which fails the prefix test; root is resolved
    // too, as the temporary directory may itself lie behind a link.
    if (answer.file) {
        std::error_code ec;
        auto real = fs::canonical(answer.file->path, ec);
        auto root = fs::canonical(s.base / "root");
        if (!ec && real.native().rfind(root.native(), 0) != 0)
            std::abort();
    }
    return 0;
}
