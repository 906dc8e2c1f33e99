#include <http/static_files.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <system_error>

#include <http/file_response.hpp>
#include <util/values.hpp>

namespace qd::http {

namespace fs = std::filesystem;

std::string mime_type(const fs::path& p) {
    return mime_type(std::string_view(p.native()));
}

std::string mime_type(std::string_view name) {
    // The extension as the file system library reads it: from the last dot of the file name,
    // none for a name that only starts with one.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos && dot != 0 && name != "..")
        ext = util::lower_ascii(name.substr(dot));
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

// Splits a request path below the mount into safe components; false when it climbs above
// the root.
bool normalise(std::string_view rel, std::string& rel_text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        auto pos = rel.find('/', start);
        std::string_view part =
            rel.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (part == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            if (part.find('\0') != std::string_view::npos)
                return false;
            parts.push_back(part);
        }
        if (pos == std::string_view::npos)
            break;
        start = pos + 1;
    }
    rel_text.clear();
    for (auto p : parts) {
        if (!rel_text.empty())
            rel_text += '/';
        rel_text += p;
    }
    if (rel_text.empty())
        rel_text.push_back('.'); // the root itself
    return true;
}

// The request path as a redirect's target that stays on this server: a browser reads a target
// that opens with "//" or "/\" as another host's address, so the opening run of slashes and
// backslashes becomes one "/"; the rest is percent-encoded as a path.
std::string local_location(std::string_view path) {
    std::size_t lead = 0;
    while (lead < path.size() && (path[lead] == '/' || path[lead] == '\\'))
        ++lead;
    // Appended rather than prepended: GCC 12 at -O3 sees no bound on the insert's length.
    std::string out = "/";
    out += quote(path.substr(lead));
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

struct static_files::opened {
    std::shared_ptr<const int> fd;
    struct stat st {};
};

struct static_files::cached_file {
    struct stat st {};
    std::string body;
};

namespace {

constexpr off_t INLINE_LIMIT = 64 * 1024; // files up to this go out with the header in one write
constexpr std::size_t CACHE_LIMIT = 4 * 1024 * 1024;

// The same file, unchanged: same inode, size, and modification and change times (a rewrite in
// place that restores the modification time still moves the change time).
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

static_files::static_files(fs::path root, hook on_answer)
    : root_(std::move(root)), on_answer_(std::move(on_answer)) {
    std::error_code ec;
    real_root_ = fs::canonical(root_, ec);
    if (!ec)
        root_fd_ = ::open(real_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

static_files::~static_files() {
    if (root_fd_ >= 0)
        ::close(root_fd_);
}

std::optional<static_files::opened> static_files::open_inside(const std::string& rel) const {
    if (root_fd_ < 0)
        return std::nullopt;
    // One call resolves the path and refuses anything (a "..", an absolute symlink, a link
    // that leads out) that would leave the root; links that stay inside are followed.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, root_fd_, rel.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) {
        fs::path full = real_root_ / rel;
        if (!inside(real_root_, full))
            return std::nullopt;
        fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0)
        return std::nullopt;
    opened o;
    o.fd = own_fd(fd);
    if (::fstat(fd, &o.st) != 0)
        return std::nullopt;
    return o;
}

std::optional<response> static_files::cached_answer(const request& req,
                                                    const std::string& rel) const {
    if (root_fd_ < 0 || req.method != "GET")
        return std::nullopt;
    const auto found = cache_.find(rel);
    if (found == cache_.end())
        return std::nullopt;
    const std::shared_ptr<const cached_file> hit = found->second;
    // Only a path that leads to the very file that was opened beneath the root is answered
    // from memory; anything else takes the full way again.
    struct stat now {};
    if (::fstatat(root_fd_, rel.c_str(), &now, 0) != 0 || !same_file(now, hit->st)) {
        cache_bytes_ -= hit->body.size();
        cache_.erase(found);
        return std::nullopt;
    }
    return file_answer(req, opened{nullptr, hit->st}, rel, 200, &hit->body);
}

response static_files::file_answer(const request& req, opened file, const std::string& rel,
                                   int status, const std::string* known_body) const {
    const struct stat& st = file.st;
    opened_file of{std::move(file.fd), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec};
    // The one download answer of the service: the same validators, 304 and range rules as the
    // media library, shown in place rather than as an attachment.
    response res = status == 200
                       ? file_response(req, of, mime_type(std::string_view(rel)), std::nullopt)
                       : whole_file(of, mime_type(std::string_view(rel)), std::nullopt);
    if (status != 200) {
        res.status = status;
        res.head_only = req.method == "HEAD";
    }
    if (!res.file || res.head_only)
        return res;
    const std::uint64_t offset = res.file->offset;
    const std::uint64_t length = res.file->length;
    // Small files go out with the header in one write; larger ones leave from the descriptor.
    if (known_body) {
        res.body = known_body->substr(offset, length);
        res.file.reset();
        return res;
    }
    if (st.st_size > INLINE_LIMIT) {
        res.file->path = root_ / rel;
        return res;
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(*res.file->fd, data.data(), data.size(), 0) != st.st_size) {
        res.file->path = root_ / rel;
        return res;
    }
    if (status == 200) {
        auto entry = std::make_shared<cached_file>(cached_file{st, data});
        if (cache_bytes_ + data.size() > CACHE_LIMIT) {
            cache_.clear();
            cache_bytes_ = 0;
        }
        if (auto it = cache_.find(rel); it != cache_.end()) {
            cache_bytes_ -= it->second->body.size();
            it->second = std::move(entry);
        } else {
            cache_.emplace(rel, std::move(entry));
        }
        cache_bytes_ += data.size();
    }
    res.body = offset == 0 && length == data.size() ? std::move(data) : data.substr(offset, length);
    res.file.reset();
    return res;
}

response static_files::serve(const request& req, const std::string& rel) const {
    if (req.method != "GET" && req.method != "HEAD") {
        response r = response::error(405, "Method Not Allowed");
        r.set_header("Allow", "GET, HEAD");
        return r;
    }
    std::string rel_text;
    bool parts = normalise(rel, rel_text);
    auto finish = [&](response r, bool found) {
        if (on_answer_)
            on_answer_(static_answer_info{rel_text, found}, r);
        return r;
    };
    auto not_found = [&]() {
        if (auto page = open_inside("404.html"); page && S_ISREG(page->st.st_mode))
            return finish(file_answer(req, std::move(*page), "404.html", 404), false);
        // The framework's own not-found error: no hook, like any raised error.
        return response::error(404, "Not Found");
    };
    if (!parts)
        return not_found();
    if (auto hit = cached_answer(req, rel_text))
        return finish(std::move(*hit), true);
    auto file = open_inside(rel_text);
    if (file && S_ISREG(file->st.st_mode)) {
        response r = file_answer(req, std::move(*file), rel_text, 200);
        return finish(std::move(r), true);
    }
    if (file && S_ISDIR(file->st.st_mode)) {
        std::string index_rel = rel_text == "." ? "index.html" : rel_text + "/index.html";
        if (auto index = open_inside(index_rel); index && S_ISREG(index->st.st_mode)) {
            if (!req.path.empty() && req.path.back() != '/') {
                std::string location = local_location(req.path) + "/";
                if (auto q = req.target.find('?'); q != std::string::npos)
                    location += req.target.substr(q);
                return finish(response::redirect(location, 307), false);
            }
            response r = file_answer(req, std::move(*index), index_rel, 200);
            return finish(std::move(r), true);
        }
    }
    return not_found();
}

} // namespace qd::http
