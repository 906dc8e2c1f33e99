/*
 * Keeps a table of methods and path patterns and picks the entry that answers a request.
 * Registration appends to one of two lists, ordinary routes or prefix mounts, and a search walks
 * each in order, so the first fit wins. The same pattern matcher serves the search and the list of
 * allowed methods, which is built when a path fits but its method does not. Mounts are tried only
 * for plain requests whose path fits no ordinary route.
 */
#include <http/router.hpp>

#include <algorithm>
#include <string_view>

namespace qd::http {

// On a mismatch `params` keeps its old content; on a match it is replaced whole, and a name used
// twice keeps its last value.
bool match_pattern(const std::string& pattern, const std::string& path,
                   std::map<std::string, std::string>& params) {
    // Walks both texts segment by segment without building anything until a match is certain;
    // this runs for every route on every request.
    std::string_view pat = pattern;
    std::string_view rest = path;
    if (rest.empty() || rest.front() != '/' || pat.empty() || pat.front() != '/')
        return false;
    pat.remove_prefix(1);
    rest.remove_prefix(1);
    std::vector<std::pair<std::string_view, std::string_view>> found;
    while (true) {
        auto pat_end = pat.find('/');
        std::string_view seg = pat.substr(0, pat_end);
        bool last = pat_end == std::string_view::npos;
        // A bare "{}" is too short to be a parameter and is compared as literal text.
        bool is_param = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
        if (is_param) {
            std::string_view inner = seg.substr(1, seg.size() - 2);
            auto colon = inner.find(':');
            std::string_view name = inner.substr(0, colon);
            // Any suffix other than "path" is ignored: "{id:int}" takes whatever non-empty segment
            // is there, under the name "id".
            bool greedy = colon != std::string_view::npos && inner.substr(colon + 1) == "path";
            if (greedy) {
                // The rest of the path, "/" included; only as the last segment of a pattern.
                if (!last)
                    return false;
                // May be empty: "/files/{p:path}" fits "/files/" with p = "", but not "/files",
                // which fails at the slash check before.
                found.emplace_back(name, rest);
                break;
            }
            auto slash = rest.find('/');
            std::string_view value = rest.substr(0, slash);
            if (value.empty())
                return false;
            found.emplace_back(name, value);
            // The slash stays in `rest`, because the check shared with literal segments below
            // expects and removes it.
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        } else {
            // Only a prefix test: for "/ab" against the pattern "/a" it passes, and the leftover
            // "b" is refused below.
            if (rest.substr(0, seg.size()) != seg)
                return false;
            rest.remove_prefix(seg.size());
        }
        if (last) {
            if (!rest.empty())
                return false;
            break;
        }
        if (rest.empty() || rest.front() != '/')
            return false;
        rest.remove_prefix(1);
        pat.remove_prefix(pat_end + 1);
    }
    params.clear();
    for (const auto& [k, v] : found)
        params[std::string(k)] = std::string(v);
    return true;
}

void router::add_plain(std::string method, std::string pattern, plain_handler h, route_options o) {
    routes_.push_back(route{std::move(method), std::move(pattern), std::move(h), {}, {}, o});
}

void router::add_async(std::string method, std::string pattern, async_handler h, route_options o) {
    routes_.push_back(route{std::move(method), std::move(pattern), {}, std::move(h), {}, o});
}

void router::add_ws(std::string pattern, ws_handler h, route_options o) {
    routes_.push_back(route{"WS", std::move(pattern), {}, {}, std::move(h), o});
}

void router::mount(std::string prefix, async_handler h) {
    mount_routes_.push_back(route{"*", std::move(prefix), {}, std::move(h), {}, {}});
}

// Copies the entries behind those already here, so this router's own routes win and later
// additions to `other` are not picked up.
void router::include(const router& other) {
    routes_.insert(routes_.end(), other.routes_.begin(), other.routes_.end());
    mount_routes_.insert(mount_routes_.end(), other.mount_routes_.begin(),
                         other.mount_routes_.end());
}

std::string router::methods_of(const std::string& path) const {
    std::vector<std::string_view> methods;
    auto add = [&](std::string_view m) {
        if (std::find(methods.begin(), methods.end(), m) == methods.end())
            methods.push_back(m);
    };
    std::map<std::string, std::string> params;
    for (const auto& r : routes_) {
        if (r.method == "WS" || !match_pattern(r.pattern, path, params))
            continue;
        add(r.method);
        // Mirrors find, which lets a GET route answer HEAD: GET and POST routes on one path give
        // "GET, HEAD, POST".
        if (r.method == "GET")
            add("HEAD");
    }
    std::string out;
    for (auto m : methods) {
        if (!out.empty())
            out += ", ";
        out += m;
    }
    return out;
}

router::match router::find(const std::string& method, const std::string& path,
                           bool websocket) const {
    match m;
    const bool head = !websocket && method == "HEAD";
    bool owned = false;
    std::map<std::string, std::string> params;
    for (const auto& r : routes_) {
        // A WebSocket endpoint's path takes no plain request: those go on as if it were not
        // there.
        bool ws_route = r.method == "WS";
        if (ws_route != websocket)
            continue;
        if (!match_pattern(r.pattern, path, params))
            continue;
        if (websocket || r.method == method || (head && r.method == "GET")) {
            m.result = outcome::found;
            // Points into this router's own list, so the match must not outlive the router.
            m.hit = &r;
            m.params = std::move(params);
            return m;
        }
        // The path fits but the method does not; a later route may still take it, otherwise the
        // answer is method_not_allowed and mounts are not consulted.
        owned = true;
    }
    if (owned) {
        m.result = outcome::method_not_allowed;
        m.allow = methods_of(path);
        return m;
    }
    if (!websocket) {
        for (const auto& r : mount_routes_) {
            const std::string& prefix = r.pattern;
            // The character after the prefix must be a slash: "/static" takes "/static/a.css" but
            // not "/statics".
            bool under =
                prefix == "/" || path == prefix ||
                (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                 path[prefix.size()] == '/');
            if (under) {
                m.result = outcome::found;
                m.hit = &r;
                // The handler gets the remainder with its leading slash, "/a.css" for
                // "/static/a.css", or "" when the path equals the prefix; a "/" mount passes the
                // path unchanged.
                m.params["path"] = path.substr(prefix == "/" ? 0 : prefix.size());
                return m;
            }
        }
    }
    return m;
}

} // namespace qd::http
