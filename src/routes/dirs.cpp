/*
 * Tells whether a typed path exists and can be used, looking only and changing nothing. The path
 * goes through home expansion, then textual clean-up, then one stat and two access checks, and the
 * cleaned path is sent back with the findings. The two text steps sit in detail, where the display
 * routes use expand_home too. No state is kept between requests.
 */
#include <routes/dirs.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <http/model.hpp>

namespace qd::routes::dirs {

namespace detail {

namespace {

// Home directory from the account database; the _r calls because checks run on several
// worker threads at once.
std::optional<std::string> account_home(const std::string* user) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = user ? ::getpwnam_r(user->c_str(), &pw, buf.data(), buf.size(), &found)
                        : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // An unknown account gives rc 0 with found left null, so both are tested. pw_dir points into
    // buf, hence the copy into a string before buf goes away.
    if (rc != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

} // namespace

std::optional<std::string> expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~')
        return path;
    // "~bob/x" splits into "~bob" and "/x". Without a slash, substr takes the whole string and
    // rest stays empty.
    const auto slash = path.find('/');
    const std::string first = path.substr(0, slash);
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    std::optional<std::string> home;
    if (first == "~") {
        if (const char* h = std::getenv("HOME"))
            home = h;
        else
            home = account_home(nullptr);
    } else {
        const std::string user = first.substr(1);
        home = account_home(&user);
    }
    if (!home)
        return std::nullopt;
    // Trailing slashes go because rest brings its own: "/home/bob/" with "/x" gives "/home/bob/x".
    while (!home->empty() && home->back() == '/')
        home->pop_back();
    std::string out = *home + rest;
    // A home of "/" stripped to nothing still names the root.
    return out.empty() ? "/" : out;
}

// Exactly two leading slashes are kept, as POSIX lets them have a meaning of their own; three or
// more become one. So "//a/./b//" gives "//a/b" and "///a" gives "/a". ".." stays, since cutting
// "a/.." by text would name another directory when a is a symbolic link.
std::string normalise(const std::string& path) {
    std::size_t lead = 0;
    while (lead < path.size() && path[lead] == '/')
        ++lead;
    std::string out = lead == 0 ? "" : (lead == 2 ? "//" : "/");
    const std::string root = out;
    std::size_t i = lead;
    while (i < path.size()) {
        auto next = path.find('/', i);
        if (next == std::string::npos)
            next = path.size();
        const std::string_view part(path.data() + i, next - i);
        if (!part.empty() && part != ".") {
            // A separator is needed only after an earlier part; the root already ends in a slash.
            if (out.size() > root.size())
                out += '/';
            out += part;
        }
        i = next + 1;
    }
    return out.empty() ? "." : out;
}

} // namespace detail

namespace {

struct entry_info {
    bool exists = false;
    bool is_dir = false;
    bool is_file = false;
    bool readable = false;
    bool writable = false;
};

entry_info inspect(const std::string& path) {
    entry_info info;
    // A NUL cannot be part of a real file name.
    if (path.find('\0') != std::string::npos)
        return info;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // These errors mean that nothing is there, a dangling link included, since stat follows
        // links. Others, such as a parent that may not be searched, throw, so that they are not
        // reported as a missing path.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return info;
        throw std::runtime_error("cannot look up " + path + ": " + std::strerror(errno));
    }
    info.exists = true;
    info.is_dir = S_ISDIR(st.st_mode);
    info.is_file = S_ISREG(st.st_mode);
    info.readable = ::access(path.c_str(), R_OK) == 0;
    info.writable = ::access(path.c_str(), W_OK) == 0;
    return info;
}

http::response validate(http::request& req) {
    http::model_reader body(req);
    const std::string raw = body.req_string("path");
    const std::string expect = body.opt_string("expect", "dir");
    body.finish();

    const auto expanded = detail::expand_home(raw);
    if (!expanded)
        throw std::runtime_error("Could not determine home directory.");
    const std::string path = detail::normalise(*expanded);
    const entry_info info = inspect(path);

    bool ok = info.exists && info.readable;
    // An expect other than "dir" or "file" puts no condition on the type. writable is reported but
    // does not count towards ok.
    if (expect == "dir")
        ok = ok && info.is_dir;
    else if (expect == "file")
        ok = ok && info.is_file;

    http::json answer = http::json::object();
    answer["path"] = path;
    answer["exists"] = info.exists;
    answer["is_dir"] = info.is_dir;
    answer["is_file"] = info.is_file;
    answer["readable"] = info.readable;
    answer["writable"] = info.writable;
    answer["ok"] = ok;
    return http::response::json_body(answer);
}

} // namespace

void component::add_routes(http::router& r) {
    r.add_plain("POST", "/api/dirs/validate", validate);
}

} // namespace qd::routes::dirs
