/*
 * Lists media files under configured directories and serves them, whole or by byte range. Listing
 * goes through walk, which collects the accepted files and sorts them; an unusable directory gives
 * an empty list. Serving goes through safe_resolve, which turns a requested name into a link-free
 * path inside the base, and then open_regular, which opens that path and refuses links; the two
 * belong together in that order. The setting is handed to the functions as a JSON value, and
 * nothing is kept between requests. media_routes reuses the same steps for other kinds of media.
 */
#include <routes/videos.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include <async.hpp>
#include <config.hpp>
#include <routes/dirs.hpp>
#include <util/values.hpp>

namespace qd::routes::videos {

namespace fs = std::filesystem;

namespace {

constexpr int MAX_LINKS = 40; // as the kernel allows on one path

// Empty pieces are dropped, so "/a//b/" gives a and b, and "/" gives an empty list, which join
// turns back into "/".
std::vector<std::string> components(std::string_view p) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= p.size()) {
        auto slash = p.find('/', i);
        if (slash == std::string_view::npos)
            slash = p.size();
        if (slash > i)
            out.emplace_back(p.substr(i, slash - i));
        i = slash + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& c : parts)
        out += "/" + c;
    return out.empty() ? "/" : out;
}

// The absolute path with "." and ".." applied and every link resolved as far as the path
// exists, component by component: a ".." after a link climbs from the link's target, and a
// part that does not exist stays as written. nullopt for a loop of links.
std::optional<std::vector<std::string>> canonical_parts(const std::string& absolute) {
    std::vector<std::string> done;
    std::vector<std::string> todo = components(absolute);
    std::reverse(todo.begin(), todo.end()); // the next component at the back
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == ".")
            continue;
        if (c == "..") {
            // A ".." at the root stays at the root, as in the kernel.
            if (!done.empty())
                done.pop_back();
            continue;
        }
        done.push_back(std::move(c));
        // done is link-free at this point except perhaps for its last component, so lstat tests
        // just the part that was added.
        const std::string here = join(done);
        struct stat st {};
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        if (++links > MAX_LINKS)
            return std::nullopt;
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
        if (n < 0)
            continue; // gone meanwhile: taken as written
        // readlink writes no terminator; its count is the length of the target.
        target.resize(static_cast<std::size_t>(n));
        // The link's own name goes, so a relative target counts from the directory holding the
        // link; an absolute one starts again at the root. With /m/l linking to /srv/v, the path
        // /m/l/../x becomes srv, v, "..", x and ends as /srv/x.
        done.pop_back();
        if (!target.empty() && target.front() == '/')
            done.clear();
        auto more = components(target);
        // Pushed in reverse, so that the first component of the target is the next one taken,
        // ahead of what was left of the path.
        for (auto it = more.rbegin(); it != more.rend(); ++it)
            todo.push_back(std::move(*it));
    }
    return done;
}

std::string absolute_text(const std::string& p) {
    if (!p.empty() && p.front() == '/')
        return p;
    std::error_code ec;
    std::string cwd = fs::current_path(ec).string();
    return cwd + "/" + p;
}

[[noreturn]] void escapes(const std::string& relative) {
    throw http::http_error{400, "path escapes base directory: " + relative};
}

double epoch_seconds(const struct timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Adds the accepted files of dir and then those of its subdirectories. A directory that cannot be
// opened adds nothing and does not stop the walk. rel_prefix is empty at the top, so a path reads
// "a.mp4" there and "live/a.mp4" one level down.
void walk_dir(const fs::path& dir, const std::string& rel_prefix,
              std::span<const std::string_view> exts, std::vector<media_entry>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return;
    std::vector<std::pair<fs::path, std::string>> subdirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
        struct stat lst {};
        if (::lstat(p.c_str(), &lst) != 0)
            continue;
        // lstat does not follow links, so a link to a directory is not descended into and a link
        // to a parent cannot make the walk endless.
        if (S_ISDIR(lst.st_mode)) {
            subdirs.emplace_back(p, std::move(rel));
            continue;
        }
        struct stat st {};
        // stat does follow links: a link to a regular file is listed under the link's name with
        // the size and time of its target. A dangling link is skipped.
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!accepted(lower_extension(name), exts))
            continue;
        out.push_back(media_entry{std::move(name), std::move(rel),
                                  static_cast<std::uint64_t>(st.st_size),
                                  epoch_seconds(st.st_mtim)});
    }
    // Descending after the loop puts a directory's files ahead of those below it. The later sort
    // is stable, so for equal names the shallower file comes first.
    for (const auto& [sub, rel] : subdirs)
        walk_dir(sub, rel, exts, out);
}

// Each key is lowered once and sorted along with its item, not recomputed in every comparison. The
// key function may return a reference into the item: the lowered copy is made before the item is
// moved.
template <class T, class Key> void sort_by_lower_name(std::vector<T>& items, Key key) {
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items)
        keyed.emplace_back(util::lower(key(item)), std::move(item));
    // Names that differ in case alone, such as "A.mp4" and "a.mp4", compare equal and keep their
    // incoming order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    items.clear();
    for (auto& [k, item] : keyed)
        items.push_back(std::move(item));
}

// The directory text of a configured setting; a configured value that is no text names no
// directory, so every file asked of it is missing.
const std::string& dir_text(const json& setting, const std::string& missing_detail) {
    if (!setting.is_string())
        throw http::http_error{404, missing_detail};
    // The reference points into setting, which has to live as long as the result is used.
    return setting.get_ref<const std::string&>();
}

} // namespace

// Compares exactly: the extension has to be lower case and carry its dot. nullopt means the type
// is not served.
std::optional<std::string> video_media_type(std::string_view lower_ext) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> table{{
        {".mp4", "video/mp4"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},
        {".m4v", "video/x-m4v"},
    }};
    for (const auto& [ext, type] : table)
        if (ext == lower_ext)
            return std::string(type);
    return std::nullopt;
}

// Takes the last extension with its dot and its case: "a/b.tar.gz" gives ".gz". A leading or
// trailing dot makes no extension, so ".mp4" and "clip." give empty text.
std::string media_extension(std::string_view name) {
    // The directories go first, or the dot in "v1.2/readme" would be taken for the start of an
    // extension.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return std::string(name.substr(dot));
}

std::string lower_extension(std::string_view name) {
    return util::lower(media_extension(name));
}

bool accepted(const std::string& lower_ext, std::span<const std::string_view> exts) {
    return std::find(exts.begin(), exts.end(), lower_ext) != exts.end();
}

bool dir_configured(const std::optional<json>& setting) {
    return setting && util::is_set(*setting);
}

// nullopt for a setting that is not text; text that expand_home returns nothing for is used as
// written.
std::optional<std::string> expanded_dir(const json& setting) {
    if (!setting.is_string())
        return std::nullopt;
    const std::string& text = setting.get_ref<const std::string&>();
    return dirs::detail::expand_home(text).value_or(text);
}

// An absent, unreadable or non-directory setting gives an empty list, not an error. The stat
// follows links, so the base itself may be a link to a directory.
std::vector<media_entry> walk(const json& setting, std::span<const std::string_view> exts) {
    std::vector<media_entry> out;
    auto dir = expanded_dir(setting);
    if (!dir || dir->empty())
        return out;
    struct stat st {};
    if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return out;
    walk_dir(fs::path(*dir), "", exts, out);
    sort_by_lower_name(out, [](const media_entry& e) -> const std::string& { return e.name; });
    return out;
}

// Resolves base and target the same way and then compares them, so links and ".." are already
// applied when the test is made. A path that does not exist passes if it lies inside the base;
// finding the file missing is left to the caller.
fs::path safe_resolve(const std::string& base_dir, const std::string& relative) {
    if (relative.find('\0') != std::string::npos || base_dir.find('\0') != std::string::npos)
        escapes(relative); // no file system name holds a NUL: never a file inside the base
    const std::string base_text =
        absolute_text(dirs::detail::expand_home(base_dir).value_or(base_dir));
    auto base = canonical_parts(base_text);
    if (!base)
        escapes(relative);
    // An absolute name is not joined to the base but has to pass the same test, so the full path
    // of a file inside the base is accepted.
    std::string target_text =
        !relative.empty() && relative.front() == '/' ? relative : join(*base) + "/" + relative;
    auto target = canonical_parts(target_text);
    // The comparison is by whole components: with base /srv/v, "../v2/a.mp4" becomes /srv/v2/a.mp4
    // and fails at v2, although the text begins alike. The size test comes first because
    // std::equal would read past the end of a shorter target.
    if (!target || target->size() < base->size() ||
        !std::equal(base->begin(), base->end(), target->begin()))
        escapes(relative);
    return fs::path(join(*target));
}

// Expects a path from safe_resolve. nullopt means there is no such regular file; other failures to
// open are thrown.
std::optional<http::opened_file> open_regular(const fs::path& resolved) {
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // No link on the way: the path was resolved link-free, so a link now is a swap since.
    // Non-blocking, so that a FIFO put in place meanwhile cannot hold the worker.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, resolved.c_str(), &how, sizeof how));
    // ENOSYS comes from a kernel without openat2; plain open then takes over, with O_NOFOLLOW
    // refusing a link as the last component.
    if (fd < 0 && errno == ENOSYS)
        fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        // ELOOP is how both calls report a refused link. It counts as a missing file, like a path
        // that vanished; errors such as EACCES are thrown with their code.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
            return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "open " + resolved.string());
    }
    // Ownership is taken before the next check, so the early return closes the descriptor.
    auto owned = http::own_fd(fd);
    // Asked of the descriptor, so the type, size and time belong to the file that was opened, even
    // if the path has come to name another since the first stat.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return http::opened_file{std::move(owned), static_cast<std::uint64_t>(st.st_size),
                             st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A file goes to the first mood in the list that its name begins with, so of two moods where one
// begins the other, the earlier one wins. The match minds case although the sort does not. Files
// matching no mood are left out.
json group_mood_videos(std::vector<std::string> filenames, const std::vector<std::string>& moods) {
    sort_by_lower_name(filenames, [](const std::string& n) -> const std::string& { return n; });
    json out = json::object();
    for (auto& name : filenames) {
        for (const auto& mood : moods) {
            if (name.starts_with(mood)) {
                auto it = out.find(mood);
                if (it == out.end())
                    out[mood] = json::array({std::move(name)});
                else
                    it->push_back(std::move(name));
                break;
            }
        }
    }
    return out;
}

std::string stream_url(std::string_view path) {
    return "/api/videos/stream/" + http::quote(path);
}

json list_videos(const std::optional<json>& setting) {
    json out = json::object();
    if (!dir_configured(setting)) {
        out["videos_dir"] = "";
        out["videos"] = json::array();
        out["warning"] = "qd.videos_dir not configured";
        return out;
    }
    // The setting is echoed as configured, before any home directory is expanded.
    out["videos_dir"] = *setting;
    json list = json::array();
    for (const auto& e : walk(*setting, VIDEO_EXTS))
        list.push_back(
            json{{"name", e.name}, {"path", e.path}, {"size", e.size}, {"mtime", e.mtime}});
    out["videos"] = std::move(list);
    return out;
}

// Without a static directory or its mood folder the answer is an empty "moods" object. Subfolders
// are not searched.
json mood_video_index(const std::optional<fs::path>& static_dir,
                      const std::vector<std::string>& moods) {
    json out = json::object();
    out["moods"] = json::object();
    if (!static_dir)
        return out;
    const fs::path folder = *static_dir / "video" / "mood";
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return out;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) { // unreadable: the request fails
        std::string name = entry.path().filename().string();
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            accepted(lower_extension(name), VIDEO_EXTS))
            names.push_back(std::move(name));
    }
    out["moods"] = group_mood_videos(std::move(names), moods);
    return out;
}

json match_video(const std::optional<json>& setting, const std::string& song) {
    if (song.empty())
        throw http::http_error{400, "song query parameter is required"};
    json out = json::object();
    if (!dir_configured(setting)) {
        out["matched"] = nullptr;
        out["reason"] = "qd.videos_dir not configured";
        return out;
    }
    for (const auto& e : walk(*setting, VIDEO_EXTS)) {
        const std::string_view name = e.name;
        const std::string_view stem = name.substr(0, name.rfind('.'));
        // The song has to be the whole name up to a dot: "Hello" matches "Hello.mp4" and
        // "Hello.live.mp4" but not "Hello2.mp4". Case counts, and the first match in walk order
        // wins.
        if (stem == song ||
            (name.starts_with(song) && name.size() > song.size() && name[song.size()] == '.')) {
            out["matched"] = e.name;
            out["path"] = e.path;
            out["stream_url"] = stream_url(e.path);
            out["size"] = e.size;
            return out;
        }
    }
    out["matched"] = nullptr;
    out["reason"] = "no video matched";
    return out;
}

// Has the shape of list_videos, with the key names taken from kind and no "mtime" in the entries.
json list_media(const media_kind& kind, const std::optional<json>& setting) {
    json out = json::object();
    if (!dir_configured(setting)) {
        out[kind.dir_key] = "";
        out[kind.list_key] = json::array();
        out["warning"] = std::string(kind.setting) + " not configured";
        return out;
    }
    out[kind.dir_key] = *setting;
    json list = json::array();
    for (const auto& e : walk(*setting, kind.exts))
        list.push_back(json{{"name", e.name}, {"path", e.path}, {"size", e.size}});
    out[kind.list_key] = std::move(list);
    return out;
}

http::response get_media(const media_kind& kind, const std::optional<json>& setting,
                         const std::string& name, const http::request& req) {
    if (!dir_configured(setting))
        throw http::http_error{503, std::string(kind.setting) + " not configured"};
    const std::string missing = std::string(kind.not_found) + name;
    const fs::path resolved = safe_resolve(dir_text(*setting, missing), name);
    const std::string ext = lower_extension(resolved.filename().string());
    auto type = std::find_if(kind.types.begin(), kind.types.end(),
                             [&](const auto& t) { return t.first == ext; });
    // An extension missing from the kind's table is answered like a missing file, without opening
    // it. A file that is set therefore also means that type is valid, which the use of
    // type->second below relies on.
    auto file = type == kind.types.end() ? std::nullopt : open_regular(resolved);
    if (!file)
        throw http::http_error{404, missing};
    return http::file_response(req, std::move(*file), std::string(type->second),
                               resolved.filename().string());
}

// The checks run in a fixed order: 503 without a setting, 400 for a path outside the base, 404 for
// a missing file, and 400 for an existing file of an unsupported type.
http::response stream_video(const std::optional<json>& setting, const std::string& name,
                            const http::request& req) {
    if (!dir_configured(setting))
        throw http::http_error{503, "qd.videos_dir not configured"};
    const fs::path resolved = safe_resolve(dir_text(*setting, "video not found: " + name), name);
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw http::http_error{404, "video not found: " + name};
    // The extension keeps its case for the error text; the lookup gets a lowered copy.
    const std::string ext = media_extension(resolved.filename().string());
    auto type = video_media_type(util::lower(ext));
    if (!type)
        throw http::http_error{400, "unsupported file type: " + ext};
    // The file may have gone since the stat above, so a failed open is a 404 too.
    auto file = open_regular(resolved);
    if (!file)
        throw http::http_error{404, "video not found: " + name};
    auto range_value = req.header("Range");
    if (!range_value || range_value->empty())
        return http::file_response(req, std::move(*file), std::move(*type),
                                   resolved.filename().string());
    // The range is measured against the size of the opened file, the same file the bytes are sent
    // from.
    const http::range_request range =
        http::read_range(*range_value, file->size, http::range_dialect::library);
    if (range.what == http::range_request::kind::unreadable)
        throw http::http_error{416, "invalid Range header"};
    // The range was readable but selects nothing that can be sent; the answer carries the file's
    // size.
    if (range.what != http::range_request::kind::partial)
        return http::unsatisfiable_response(file->size);
    return http::partial_response(std::move(*file), std::move(*type), range.range);
}

void component::add_routes(http::router& routes) {
    routes.add_plain("GET", "/api/videos", [this](http::request&) {
        return http::response::json_body(list_videos(ctx_.config.get_path("qd.videos_dir")));
    });
    routes.add_plain("GET", "/api/mood-videos", [this](http::request&) {
        return http::response::json_body(
            mood_video_index(ctx_.host.static_dir, qd::config::mood_keys()));
    });
    routes.add_plain("GET", "/api/videos/match", [this](http::request& req) {
        const std::string song = req.query_param("song").value_or("");
        if (song.empty()) // before the configuration is read
            throw http::http_error{400, "song query parameter is required"};
        return http::response::json_body(match_video(ctx_.config.get_path("qd.videos_dir"), song));
    });
    // A stream is answered on the loop while the configuration is at hand without a read: the
    // answer then costs a stat and an open there (the loop sends the file's bytes anyway), not
    // two thread hops per range request. Otherwise the whole answer is made on a worker.
    routes.add_async(
        "GET", "/api/videos/stream/{name:path}",
        [this](http::request req) -> boost::asio::awaitable<http::response> {
            if (auto cached = ctx_.config.peek())
                co_return stream_video(qd::config::get_path("qd.videos_dir", *cached->doc),
                                       req.param("name"), req);
            // The lambda borrows req from this coroutine's frame, which stays suspended until the
            // worker's result is back.
            co_return co_await async::run_on_worker(ctx_.workers, [&] {
                return stream_video(ctx_.config.get_path("qd.videos_dir"), req.param("name"), req);
            });
        });
}

// Lists at the prefix itself and serves files below it. The setting is fetched anew for each
// request, and the handlers capture this, so the object has to outlive the router.
void media_routes::add_routes(http::router& routes) {
    routes.add_plain("GET", prefix_, [this](http::request&) {
        return http::response::json_body(list_media(kind_, ctx_.config.get_path(kind_.setting)));
    });
    routes.add_plain("GET", prefix_ + "/{name:path}", [this](http::request& req) {
        return get_media(kind_, ctx_.config.get_path(kind_.setting), req.param("name"), req);
    });
}

} // namespace qd::routes::videos
