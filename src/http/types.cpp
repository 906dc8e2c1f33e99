/*
 * Implements the request and response records: header and parameter lookup, splitting a target
 * into path and query, and factories for common answers. JSON bodies and the text of http_error go
 * through dump_json, which leaves the work to the JSON library unless the value contains raw
 * nodes, binary values carrying ready-made JSON text. Those are written by a recursive walk that
 * imitates the library's layout.
 */
#include <http/types.hpp>

#include <algorithm>

#include <boost/url/parse.hpp>

#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::http {

// Names differing only in ASCII case are equivalent keys, so "Host" and "host" land side by side
// in a header_map.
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

// Names are matched with case. A parameter present without a value gives an empty string, not
// nullopt.
std::optional<std::string> request::query_param(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name)
            return v;
    return std::nullopt;
}

// A parameter that is absent and one that is empty look the same to the caller.
std::string request::param(const std::string& name) const {
    auto it = path_params.find(name);
    return it == path_params.end() ? std::string() : it->second;
}

// "/a%20b?x=1&y" becomes path "/a b" with the query pairs x="1" and y="". Pairs are appended, so
// the request's query should be empty beforehand.
void split_target(request& r) {
    auto parsed = boost::urls::parse_origin_form(r.target);
    if (parsed) {
        r.path = parsed->path();
        for (auto p : parsed->params())
            r.query.emplace_back(p.key, p.has_value ? p.value : std::string());
    } else {
        // A target such as "*" lands here: it is kept undecoded and the query stays empty.
        r.path = r.target;
    }
    if (r.path.empty())
        r.path.push_back('/');
}

void response::set_header(std::string name, std::string value) {
    // Removes every header of that name, whatever its case, then appends one, so the new header
    // moves to the end of the list.
    std::erase_if(headers, [&](const auto& h) { return util::iequal_ascii(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> response::get_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (util::iequal_ascii(k, name))
            return v;
    return std::nullopt;
}

namespace {

// Searches the whole tree and stops at the first raw node; a binary value without raw text doesn't
// count.
bool holds_raw(const json& v) {
    switch (v.type()) {
    case json::value_t::binary:
        return util::raw_text(v).has_value();
    case json::value_t::array:
    case json::value_t::object:
        for (const auto& e : v)
            if (holds_raw(e))
                return true;
        return false;
    default:
        return false;
    }
}

// A line break followed by the indentation of `level` (built in place: GCC 12 at -O3 takes a
// concatenation with a temporary here for an overflow).
std::string line_start(int indent, int level) {
    // With indent 2 and level 3 this makes 7 characters: the line break, written over the first
    // space, and 6 spaces.
    std::string s(1 + static_cast<std::size_t>(indent * level), ' ');
    s[0] = '\n';
    return s;
}

std::string dump_plain(const json& v, int indent) {
    // The replace handler matters: the library's default throws on invalid UTF-8, which would make
    // the whole answer fail.
    return v.dump(indent, ' ', false, json::error_handler_t::replace);
}

// The library's layout, with raw nodes written as their text.
void dump_with_raw(std::string& out, const json& v, int indent, int level) {
    // The text is copied as it stands, neither checked nor re-indented, so it must be valid JSON
    // itself for the result to be valid.
    if (auto raw = util::raw_text(v)) {
        out += *raw;
        return;
    }
    // Scalars, empty containers and subtrees without raw nodes need no special care, and the
    // library writes them whole.
    if (!v.is_structured() || v.empty() || !holds_raw(v)) {
        std::string text = dump_plain(v, indent);
        // The library indents as if this value stood at level 0. At level 0 that is already right,
        // and compact output has no line breaks to adjust.
        if (indent >= 0 && level > 0) {
            // Continue the indentation of the enclosing level on every line but the first.
            const std::string pad = line_start(indent, level);
            // Breaks inside strings are escaped, so each one found is layout. Stepping past the
            // whole pad keeps the search from finding the break just inserted and looping forever.
            for (std::size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos;
                 pos += pad.size())
                text.replace(pos, 1, pad);
        }
        out += text;
        return;
    }
    const bool object = v.is_object();
    // Elements sit one level deeper than the closing bracket: at level 0 with indent 2, inner is a
    // break and two spaces, outer a bare break. Both are empty for compact output.
    const std::string inner = indent >= 0 ? line_start(indent, level + 1) : std::string();
    const std::string outer = indent >= 0 ? line_start(indent, level) : std::string();
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first)
            out += ',';
        first = false;
        out += inner;
        if (object) {
            // The key is dumped as a JSON string to get its quotes and escapes.
            out += dump_plain(json(it.key()), -1);
            out += indent >= 0 ? ": " : ":";
        }
        dump_with_raw(out, *it, indent, level + 1);
    }
    out += outer;
    out += object ? '}' : ']';
}

} // namespace

std::string dump_json(const json& value, int indent) {
    // The library would write a binary node as an object listing its bytes, so only values without
    // raw nodes may go to it directly.
    if (!holds_raw(value))
        return dump_plain(value, indent);
    std::string out;
    dump_with_raw(out, value, indent, 0);
    return out;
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

// Members are initialised in the order the class declares them, so what_ must stay declared after
// detail. It reads this->detail because the parameter has been moved from by then. A 404 with the
// text "Not found" gives "404 Not found"; a detail that isn't a string is serialised.
http_error::http_error(int status, json detail,
                       std::vector<std::pair<std::string, std::string>> headers)
    : status(status), detail(std::move(detail)), headers(std::move(headers)),
      what_(
          std::to_string(status) + " " +
          (this->detail.is_string() ? this->detail.get<std::string>() : dump_json(this->detail))) {}

response response::error(int status, std::string detail) {
    return json_body(json{{"detail", std::move(detail)}}, status);
}

// The default 307 makes a client repeat the same method and body at the new location.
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
