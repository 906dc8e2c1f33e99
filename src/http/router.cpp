#include "http/router.hpp"

namespace qd::http {

namespace {

std::vector<std::string_view> split_segments(std::string_view p) {
    std::vector<std::string_view> out;
    if (!p.empty() && p.front() == '/')
        p.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        auto pos = p.find('/', start);
        if (pos == std::string_view::npos) {
            out.push_back(p.substr(start));
            break;
        }
        out.push_back(p.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

} // namespace

bool match_pattern(const std::string& pattern, const std::string& path,
                   std::map<std::string, std::string>& params) {
    auto pat = split_segments(pattern);
    std::string_view rest = path;
    if (rest.empty() || rest.front() != '/')
        return false;
    rest.remove_prefix(1);
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < pat.size(); ++i) {
        std::string_view seg = pat[i];
        bool is_param = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
        if (is_param) {
            std::string_view inner = seg.substr(1, seg.size() - 2);
            auto colon = inner.find(':');
            std::string name(inner.substr(0, colon));
            bool greedy = colon != std::string_view::npos && inner.substr(colon + 1) == "path";
            if (greedy) {
                // The rest of the path, "/" included; must be the last segment of the pattern.
                if (i + 1 != pat.size())
                    return false;
                found[name] = std::string(rest);
                rest = {};
                params = std::move(found);
                return true;
            }
            auto slash = rest.find('/');
            std::string_view value = rest.substr(0, slash);
            if (value.empty())
                return false;
            found[name] = std::string(value);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        } else {
            if (rest.substr(0, seg.size()) != seg)
                return false;
            rest.remove_prefix(seg.size());
        }
        bool last = i + 1 == pat.size();
        if (last) {
            if (!rest.empty())
                return false;
        } else {
            if (rest.empty() || rest.front() != '/')
                return false;
            rest.remove_prefix(1);
        }
    }
    params = std::move(found);
    return true;
}

void router::add_plain(std::string method, std::string pattern, plain_handler h, route_options o) {
    routes_.push_back(route{std::move(method), std::move(pattern), std::move(h), {}, {}, o});
}

void router::add_async(std::string method, std::string pattern, async_handler h, route_options o) {
    routes_.push_back(route{std::move(method), std::move(pattern), {}, std::move(h), {}, o});
}

void router::add_ws(std::string pattern, ws_handler h) {
    routes_.push_back(route{"WS", std::move(pattern), {}, {}, std::move(h), {}});
}

void router::mount(std::string prefix, async_handler h) {
    mount_routes_.push_back(route{"*", std::move(prefix), {}, std::move(h), {}, {}});
}

void router::include(const router& other) {
    routes_.insert(routes_.end(), other.routes_.begin(), other.routes_.end());
    mount_routes_.insert(mount_routes_.end(), other.mount_routes_.begin(),
                         other.mount_routes_.end());
}

router::match router::find(const std::string& method, const std::string& path,
                           bool websocket) const {
    match m;
    bool partial = false;
    for (const auto& r : routes_) {
        bool ws_route = r.method == "WS";
        if (ws_route != websocket)
            continue;
        std::map<std::string, std::string> params;
        if (!match_pattern(r.pattern, path, params))
            continue;
        if (websocket || r.method == method) {
            m.result = outcome::found;
            m.hit = &r;
            m.params = std::move(params);
            return m;
        }
        partial = true;
    }
    if (!websocket) {
        for (const auto& r : mount_routes_) {
            const std::string& prefix = r.pattern;
            bool under =
                prefix == "/" || path == prefix ||
                (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                 path[prefix.size()] == '/');
            if (under) {
                m.result = outcome::found;
                m.hit = &r;
                m.params["path"] = path.substr(prefix == "/" ? 0 : prefix.size());
                return m;
            }
        }
    }
    m.result = partial ? outcome::method_not_allowed : outcome::not_found;
    return m;
}

std::size_t router::body_limit_for(const std::string& method, const std::string& path) const {
    auto m = find(method, path, false);
    if (m.result == outcome::found && m.hit)
        return m.hit->options.body_limit;
    return route_options{}.body_limit;
}

} // namespace qd::http
