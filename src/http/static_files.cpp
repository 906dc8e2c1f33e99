#include "http/static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace qd::http {

namespace fs = std::filesystem;

std::string mime_type(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::array<std::pair<const char*, const char*>, 32> table{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".bmp", "image/bmp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".ttc", "font/collection"},
        {".mp4", "video/mp4"},
        {".m4v", "video/x-m4v"},
        {".webm", "video/webm"},
        {".mov", "video/quicktime"},
        {".mkv", "video/x-matroska"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/x-wav"},
        {".ogg", "audio/ogg"},
        {".wasm", "application/wasm"},
        {".zip", "application/zip"},
    }};
    for (const auto& [e, type] : table)
        if (ext == e)
            return type;
    return "application/octet-stream";
}

namespace {

std::time_t to_time_t(fs::file_time_type t) {
    auto sys = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   t - fs::file_time_type::clock::now());
    return std::chrono::system_clock::to_time_t(sys);
}

std::string format_http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& s) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end)
        return std::nullopt;
    return timegm(&tm);
}

// Splits a request path below the mount into safe components; nullopt when it climbs above
// the root.
std::optional<fs::path> normalise(const std::string& rel, std::string& rel_text) {
    fs::path out;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        auto pos = rel.find('/', start);
        std::string part = rel.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (part == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            if (part.find('\0') != std::string::npos)
                return std::nullopt;
            parts.push_back(part);
        }
        if (pos == std::string::npos)
            break;
        start = pos + 1;
    }
    rel_text.clear();
    for (const auto& p : parts) {
        if (!rel_text.empty())
            rel_text += '/';
        rel_text += p;
        out /= p;
    }
    if (rel_text.empty())
        rel_text = ".";
    return out;
}

bool inside(const fs::path& real_root, const fs::path& candidate) {
    std::error_code ec;
    fs::path real = fs::canonical(candidate, ec);
    if (ec)
        return false;
    auto r = real_root.native();
    auto c = real.native();
    return c == r || (c.size() > r.size() && c.compare(0, r.size(), r) == 0 &&
                      (r.back() == '/' || c[r.size()] == '/'));
}

} // namespace

std::string http_date(fs::file_time_type t) { return format_http_date(to_time_t(t)); }

static_files::static_files(fs::path root, bool html, hook on_answer)
    : root_(std::move(root)), html_(html), on_answer_(std::move(on_answer)) {}

response static_files::file_answer(const request& req, const fs::path& file, int status) const {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0)
        return response::error(404, "Not Found");
    std::string last_modified = format_http_date(st.st_mtime);
    std::string etag = fmt::format("\"{:x}-{:x}\"", static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                                                       static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                                   static_cast<unsigned long long>(st.st_size));
    response res;
    res.status = status;
    res.set_header("Content-Type", mime_type(file));
    res.set_header("Last-Modified", last_modified);
    res.set_header("ETag", etag);
    res.set_header("Accept-Ranges", "bytes");
    if (status == 200) {
        bool not_modified = false;
        if (auto inm = req.header("If-None-Match")) {
            std::string list = *inm;
            std::size_t start = 0;
            while (start < list.size()) {
                auto comma = list.find(',', start);
                std::string tag = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                auto b = tag.find_first_not_of(" \t");
                auto e = tag.find_last_not_of(" \t");
                tag = b == std::string::npos ? "" : tag.substr(b, e - b + 1);
                if (tag.rfind("W/", 0) == 0)
                    tag = tag.substr(2);
                if (tag == etag || tag == "*")
                    not_modified = true;
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else if (auto ims = req.header("If-Modified-Since")) {
            if (auto t = parse_http_date(*ims); t && st.st_mtime <= *t)
                not_modified = true;
        }
        if (not_modified) {
            response nm;
            nm.status = 304;
            nm.set_header("Last-Modified", last_modified);
            nm.set_header("ETag", etag);
            return nm;
        }
    }
    res.file = file_body{file, 0, static_cast<std::uint64_t>(st.st_size)};
    res.head_only = req.method == "HEAD";
    return res;
}

response static_files::serve(const request& req, const std::string& rel) const {
    if (req.method != "GET" && req.method != "HEAD") {
        response r = response::error(405, "Method Not Allowed");
        r.set_header("Allow", "GET, HEAD");
        return r;
    }
    std::error_code ec;
    fs::path real_root = fs::canonical(root_, ec);
    std::string rel_text;
    auto parts = normalise(rel, rel_text);
    auto finish = [&](response r, bool found) {
        if (on_answer_)
            on_answer_(static_answer_info{rel_text, found}, r);
        return r;
    };
    auto not_found = [&]() {
        if (html_) {
            fs::path page = root_ / "404.html";
            if (!ec && fs::is_regular_file(page) && inside(real_root, page))
                return finish(file_answer(req, page, 404), false);
        }
        // The framework's own not-found error: no hook, like any raised error.
        return response::error(404, "Not Found");
    };
    if (ec || !parts)
        return not_found();
    fs::path full = root_ / *parts;
    std::error_code ec2;
    auto status = fs::status(full, ec2);
    if (!ec2 && fs::is_regular_file(status)) {
        if (!inside(real_root, full))
            return not_found();
        response r = file_answer(req, full, 200);
        return finish(std::move(r), r.status == 200 || r.status == 304);
    }
    if (!ec2 && fs::is_directory(status) && html_) {
        fs::path index = full / "index.html";
        if (fs::is_regular_file(index) && inside(real_root, index)) {
            if (!req.path.empty() && req.path.back() != '/') {
                std::string location = req.path + "/";
                if (auto q = req.target.find('?'); q != std::string::npos)
                    location += req.target.substr(q);
                return finish(response::redirect(location, 307), false);
            }
            response r = file_answer(req, index, 200);
            return finish(std::move(r), r.status == 200 || r.status == 304);
        }
    }
    return not_found();
}

} // namespace qd::http
