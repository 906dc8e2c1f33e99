/*
 * Answers a request for an opened file with its status, its validators and a body given as an
 * offset and a length on the descriptor. In file_response the conditionals are checked first, then
 * the whole-file 200 is built, and last a Range that applies narrows it to 206 or replaces it with
 * 416. The entity tag and date used in those checks are made by the same functions that fill the
 * headers, so a client can send them back and match. Ownership of the descriptor moves along by
 * shared pointer into the response body.
 */
#include <http/file_response.hpp>

#include <unistd.h>

#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace qd::http {

namespace {

// Deleter for own_fd: it owns both the descriptor and the heap integer holding its number, so the
// close must come before the delete.
struct fd_closer {
    void operator()(const int* fd) const {
        ::close(*fd);
        delete fd;
    }
};

// Takes the one date form that http_date writes, with nothing after it; other text gives nullopt,
// and not_modified then ignores the header.
std::optional<std::int64_t> parse_http_date(const std::string& s) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0')
        return std::nullopt;
    // The fields are in GMT; mktime would shift them by the local time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// If-Range: the range applies only to the representation the client already holds part of.
bool range_applies(const request& req, const std::string& etag, const std::string& modified) {
    auto cond = req.header("If-Range");
    if (!cond)
        return true;
    std::string_view v = trim_ows(*cond);
    if (v.starts_with("\"") || v.starts_with("W/"))
        return v == etag; // strong comparison: a weak tag never matches
    // A date is compared as text with our own Last-Modified, so the same moment written another
    // way gets the whole file.
    return v == modified;
}

} // namespace

std::shared_ptr<const int> own_fd(int fd) {
    // If the shared pointer cannot allocate its control block it still runs the deleter, so the
    // descriptor is closed then too.
    return std::shared_ptr<const int>(new int(fd), fd_closer{});
}

std::string quote(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15: a space (0x20) becomes
    // "%20", byte 0xC3 becomes "%C3".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

std::string attachment(std::string_view filename) {
    std::string quoted = quote(filename);
    // A name that quote leaves unchanged holds no quotation mark, backslash or control byte, so it
    // can stand between quotes as it is. "a b.txt" changes, and goes out as a%20b.txt in the
    // extended form.
    if (quoted != filename)
        return "attachment; filename*=utf-8''" + quoted;
    return "attachment; filename=\"" + std::string(filename) + "\"";
}

std::string http_date(std::int64_t epoch_seconds) {
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::string entity_tag(const opened_file& f) {
    // Nanoseconds since the epoch and the size, both in hex: 1 s, 5 ns and 255 bytes give
    // "3b9aca05-ff", quotation marks included.
    return fmt::format("\"{:x}-{:x}\"",
                       static_cast<unsigned long long>(f.mtime_sec) * 1000000000ULL +
                           static_cast<unsigned long long>(f.mtime_nsec),
                       static_cast<unsigned long long>(f.size));
}

bool not_modified(const request& req, const std::string& etag, std::int64_t mtime_sec) {
    if (auto inm = req.header("If-None-Match")) {
        std::string_view list = *inm;
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view tag = trim_ows(list.substr(0, comma));
            // Weak comparison: the client's W/ mark is dropped before comparing, whereas
            // range_applies leaves it on.
            if (tag.starts_with("W/"))
                tag.remove_prefix(2);
            if (tag == etag || tag == "*")
                return true;
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
        return false; // If-None-Match present: If-Modified-Since is not looked at
    }
    // HTTP dates carry whole seconds, so an equal second counts as unmodified. A date that does
    // not parse leaves the answer at false.
    if (auto ims = req.header("If-Modified-Since"))
        if (auto t = parse_http_date(*ims); t && mtime_sec <= *t)
            return true;
    return false;
}

response partial_response(opened_file file, std::string media_type, const byte_range& r) {
    response res;
    res.status = 206;
    res.set_header("Content-Type", std::move(media_type));
    res.set_header("Content-Range", content_range(r, file.size));
    res.set_header("Accept-Ranges", "bytes");
    // The range is used as given, so the caller must have fitted it to the file's size.
    res.file = file_body{{}, r.first, r.length(), std::move(file.fd)};
    return res;
}

response unsatisfiable_response(std::uint64_t size) {
    response res = response::empty(416);
    res.set_header("Content-Range", unsatisfied_range(size));
    return res;
}

response whole_file(opened_file file, std::string media_type,
                    std::optional<std::string_view> download_name) {
    response res;
    res.set_header("Content-Type", std::move(media_type));
    if (download_name)
        res.set_header("Content-Disposition", attachment(*download_name));
    res.set_header("Last-Modified", http_date(file.mtime_sec));
    res.set_header("ETag", entity_tag(file));
    res.set_header("Accept-Ranges", "bytes");
    res.file = file_body{{}, 0, file.size, std::move(file.fd)};
    return res;
}

response file_response(const request& req, opened_file file, std::string media_type,
                       std::optional<std::string_view> download_name, bool ranges) {
    // Both validators are taken before the file is moved into whole_file; the range check below
    // still needs them.
    const std::string modified = http_date(file.mtime_sec);
    const std::string etag = entity_tag(file);
    if ((req.method == "GET" || req.method == "HEAD") && not_modified(req, etag, file.mtime_sec)) {
        response nm = response::empty(304);
        nm.set_header("Last-Modified", modified);
        nm.set_header("ETag", etag);
        return nm;
    }
    const std::uint64_t size = file.size;
    response res = whole_file(std::move(file), std::move(media_type), download_name);
    res.head_only = req.method == "HEAD";
    if (auto value = ranges ? req.header("Range") : std::nullopt;
        value && range_applies(req, etag, modified)) {
        // Any outcome other than the two handled below leaves the full 200 in place.
        const range_request r = read_range(*value, size, range_dialect::strict);
        if (r.what == range_request::kind::unsatisfiable)
            return unsatisfiable_response(size);
        if (r.what == range_request::kind::partial) {
            res.status = 206;
            res.set_header("Content-Range", content_range(r.range, size));
            // The 200 already holds the descriptor, so only the window moves: bytes 200-299 give
            // offset 200 and length 100.
            res.file->offset = r.range.first;
            res.file->length = r.range.length();
        }
    }
    return res;
}

} // namespace qd::http
