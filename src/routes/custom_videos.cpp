#include "routes/custom_videos.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "http/file_response.hpp"
#include "log.hpp"
#include "routes/videos.hpp"
#include "util/values.hpp"

namespace qd::routes::custom_videos {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void not_found(const std::string& name) {
    throw http::http_error{404, "Video not found: " + name};
}

// The stored file a request names, or the 404.
fs::path resolve(const fs::path& data_dir, const std::string& name) {
    const std::string last = last_component(name);
    if (last.empty())
        not_found(name);
    const fs::path p = upload_dir(data_dir) / last;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        not_found(name);
    return p;
}

} // namespace

std::string media_type(std::string_view lower_ext) {
    if (lower_ext == ".mp4" || lower_ext == ".m4v")
        return "video/mp4";
    if (lower_ext == ".webm")
        return "video/webm";
    if (lower_ext == ".mov")
        return "video/quicktime";
    return "application/octet-stream";
}

std::string allowed_list() {
    std::string out;
    for (auto e : ALLOWED_EXT)
        out += (out.empty() ? "" : ", ") + std::string(e);
    return out;
}

std::string last_component(std::string_view name) {
    std::string last;
    std::size_t i = 0;
    while (i <= name.size()) {
        auto slash = name.find('/', i);
        if (slash == std::string_view::npos)
            slash = name.size();
        std::string_view part = name.substr(i, slash - i);
        if (!part.empty() && part != ".")
            last = part;
        i = slash + 1;
    }
    return last;
}

fs::path upload_dir(const fs::path& data_dir) {
    fs::path dir = data_dir / "custom_videos";
    fs::create_directories(dir);
    return dir;
}

std::optional<http::range_request> upload_range(std::string_view value, std::uint64_t size) {
    const std::string stripped = util::trim(value);
    const std::string_view v = stripped;
    if (!v.starts_with("bytes="))
        return http::range_request{};
    const std::string_view spec = v.substr(6);
    std::string_view first_text = spec, last_text;
    if (auto dash = spec.find('-'); dash != std::string_view::npos) {
        if (spec.find('-', dash + 1) != std::string_view::npos)
            return std::nullopt; // more than two positions: a list, or garbage
        first_text = spec.substr(0, dash);
        last_text = spec.substr(dash + 1);
    }
    std::optional<std::int64_t> first, last;
    if (!first_text.empty() && !(first = util::parse_int_clamped(first_text)))
        return std::nullopt;
    if (!last_text.empty() && !(last = util::parse_int_clamped(last_text)))
        return std::nullopt;
    return http::resolve_positions(first, last, size);
}

std::string random_uuid_hex() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    return out;
}

json list_videos(const fs::path& data_dir) {
    const fs::path dir = upload_dir(data_dir);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end()); // bytes of UTF-8 sort as code points
    json list = json::array();
    for (const auto& name : names) {
        if (!videos::accepted(videos::lower_extension(name), ALLOWED_EXT))
            continue;
        struct stat st {};
        if (::stat((dir / name).c_str(), &st) != 0) {
            if (errno == ENOENT) // a dangling link; a file removed meanwhile fails below
                continue;
            throw std::system_error(errno, std::generic_category(), "stat " + name);
        }
        if (!S_ISREG(st.st_mode))
            continue;
        list.push_back(json{{"name", name},
                            {"path", "custom_videos/" + name},
                            {"size", static_cast<std::uint64_t>(st.st_size)}});
    }
    return json{{"videos", std::move(list)}};
}

http::response get_video(const fs::path& data_dir, const std::string& name,
                         const http::request& req) {
    const fs::path p = resolve(data_dir, name);
    std::string type = media_type(videos::lower_extension(p.filename().string()));
    auto file = videos::open_regular(p);
    if (!file)
        not_found(name);
    const auto value = req.header("Range");
    std::optional<http::range_request> range;
    if (value && !value->empty())
        range = upload_range(*value, file->size);
    else
        range = http::range_request{};
    if (!range)
        throw http::http_error{416, "Invalid range: " + *value};
    if (range->what == http::range_request::kind::unsatisfiable)
        throw http::http_error{416, "Range not satisfiable: " + *value};
    if (range->what == http::range_request::kind::whole)
        return http::file_response(req, std::move(*file), std::move(type), p.filename().string(),
                                   false);
    return http::partial_response(std::move(*file), std::move(type), range->range);
}

json delete_video(const fs::path& data_dir, const std::string& name) {
    const fs::path p = resolve(data_dir, name);
    fs::remove(p);
    log::get("qd.custom_videos")->info("Custom video deleted: {}", name);
    return json{{"ok", true}};
}

} // namespace qd::routes::custom_videos
