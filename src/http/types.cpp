#include "http/types.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "util/values.hpp"

namespace qd::http {

bool ci_less::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return util::lower_ascii(x) < util::lower_ascii(y);
    });
}

std::optional<std::string> request::header(std::string_view name) const {
    auto it = headers.find(name);
    if (it == headers.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> request::query_param(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name)
            return v;
    return std::nullopt;
}

std::string request::param(const std::string& name) const {
    auto it = path_params.find(name);
    return it == path_params.end() ? std::string() : it->second;
}

void split_target(request& r) {
    auto parsed = boost::urls::parse_origin_form(r.target);
    if (parsed) {
        r.path = parsed->path();
        for (auto p : parsed->params())
            r.query.emplace_back(p.key, p.has_value ? p.value : std::string());
    } else {
        r.path = r.target;
    }
    if (r.path.empty())
        r.path.push_back('/');
}

void response::set_header(std::string name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return util::iequal_ascii(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> response::get_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (util::iequal_ascii(k, name))
            return v;
    return std::nullopt;
}

std::string dump_json(const json& value, int indent) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

response response::json_body(const json& value, int status) {
    response r;
    r.status = status;
    r.body = dump_json(value);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

response response::text(std::string body, int status, std::string content_type) {
    response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

response response::error(int status, std::string detail) {
    return json_body(json{{"detail", std::move(detail)}}, status);
}

response response::redirect(std::string location, int status) {
    response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

response response::empty(int status) {
    response r;
    r.status = status;
    return r;
}

} // namespace qd::http
