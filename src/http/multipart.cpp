#include <http/multipart.hpp>

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <util/values.hpp>

namespace qd::http::multipart {

namespace {

constexpr std::size_t MAX_BOUNDARY = 70;
// Bytes taken at a time into the held bytes while they are not empty: enough for a delimiter,
// small enough that held bytes stay a short detour from reading the caller's piece in place.
constexpr std::size_t HOLD_STEP = 4096;

struct parameterised {
    std::string token;                                       // lower case
    std::vector<std::pair<std::string, std::string>> params; // names in lower case, in order
};

// `token *( ";" name "=" ( token / quoted-string ) )`, read leniently: a parameter without
// "=" is kept with an empty value, and inside quotes a backslash escapes only '"' and '\'
// (browsers send Windows paths unescaped).
parameterised split_parameters(std::string_view v) {
    parameterised out;
    auto semi = v.find(';');
    out.token = util::lower_ascii(util::trim_ows(v.substr(0, semi)));
    std::size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
    while (i < v.size()) {
        while (i < v.size() && (util::is_ows(v[i]) || v[i] == ';'))
            ++i;
        std::size_t name_end = i;
        while (name_end < v.size() && v[name_end] != '=' && v[name_end] != ';')
            ++name_end;
        std::string name = util::lower_ascii(util::trim_ows(v.substr(i, name_end - i)));
        i = name_end;
        std::string value;
        if (i < v.size() && v[i] == '=') {
            ++i;
            while (i < v.size() && util::is_ows(v[i]))
                ++i;
            if (i < v.size() && v[i] == '"') {
                ++i;
                while (i < v.size() && v[i] != '"') {
                    if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\'))
                        ++i;
                    value += v[i++];
                }
                if (i < v.size())
                    ++i; // the closing quote
                while (i < v.size() && v[i] != ';')
                    ++i;
            } else {
                std::size_t end = v.find(';', i);
                if (end == std::string_view::npos)
                    end = v.size();
                value = std::string(util::trim_ows(v.substr(i, end - i)));
                i = end;
            }
        }
        if (!name.empty())
            out.params.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

const std::string* param(const parameterised& p, std::string_view name) {
    for (const auto& [k, v] : p.params)
        if (k == name)
            return &v;
    return nullptr;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = util::lower_ascii(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The value of an RFC 5987 extended parameter ("UTF-8'lang'%E2%82%AC.mp4"), when it is UTF-8.
std::optional<std::string> extended_value(std::string_view v) {
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos)
        return std::nullopt;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos || !util::iequal_ascii(v.substr(0, q1), "utf-8"))
        return std::nullopt;
    std::string out;
    for (std::size_t i = q2 + 1; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 &&
            hex_value(v[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

} // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
    const parameterised p = split_parameters(content_type);
    if (p.token != "multipart/form-data")
        return std::nullopt;
    const std::string* b = param(p, "boundary");
    if (!b || b->empty() || b->size() > MAX_BOUNDARY)
        return std::nullopt;
    for (unsigned char c : *b)
        if (c < 0x20 || c > 0x7e)
            return std::nullopt;
    return *b;
}

parser::parser(std::string boundary, limits lim) : delimiter_("\r\n--" + boundary), limits_(lim) {}

void parser::fail(std::string why) {
    status_ = status::failed;
    error_ = std::move(why);
    held_.clear();
}

std::size_t parser::partial_delimiter(std::string_view in) const {
    const std::size_t window = std::min(in.size(), delimiter_.size() - 1);
    for (std::size_t i = in.size() - window; i < in.size(); ++i)
        if (in[i] == '\r' && std::string_view(delimiter_).starts_with(in.substr(i)))
            return in.size() - i;
    return 0;
}

bool parser::read_headers(std::string_view block, part_info& part) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t i = 0;
    while (i <= block.size()) {
        std::size_t end = block.find("\r\n", i);
        if (end == std::string_view::npos)
            end = block.size();
        std::string_view line = block.substr(i, end - i);
        i = end + 2;
        if (line.empty())
            continue;
        if (util::is_ows(line.front())) { // an obsolete folded line continues the one before
            if (fields.empty())
                return false;
            fields.back().second += ' ';
            fields.back().second += util::trim_ows(line);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        std::string_view name = line.substr(0, colon);
        if (std::any_of(name.begin(), name.end(), [](char c) { return util::is_ows(c); }))
            return false;
        fields.emplace_back(std::string(name), std::string(util::trim_ows(line.substr(colon + 1))));
    }
    for (auto& [k, v] : fields)
        part.headers.emplace(std::move(k), std::move(v));
    if (auto it = part.headers.find("Content-Disposition"); it != part.headers.end()) {
        const parameterised d = split_parameters(it->second);
        if (const std::string* n = param(d, "name"))
            part.name = *n;
        if (const std::string* f = param(d, "filename"))
            part.filename = *f;
        if (const std::string* f = param(d, "filename*"))
            if (auto decoded = extended_value(*f))
                part.filename = std::move(*decoded);
    }
    if (auto it = part.headers.find("Content-Type"); it != part.headers.end())
        part.content_type = it->second;
    return true;
}

std::size_t parser::consume(std::string_view in, sink& out) {
    std::size_t used = 0;
    const std::string_view delimiter = delimiter_;
    while (status_ == status::more) {
        const std::string_view rest = in.substr(used);
        switch (step_) {
        case step::start: {
            // The body may open with the boundary line itself, without the line break before.
            const std::string_view first = delimiter.substr(2);
            if (rest.size() < first.size() && first.starts_with(rest))
                return used;
            if (rest.starts_with(first)) {
                used += first.size();
                step_ = step::after_delimiter;
            } else {
                step_ = step::preamble;
            }
            break;
        }
        case step::preamble:
        case step::body: {
            // The delimiter text followed by anything but "--", white space or a carriage
            // return is content: the search goes on past it, and the content around it leaves
            // in one piece, however often the text recurs.
            std::size_t from = 0;
            std::optional<std::size_t> line; // where a boundary line begins, or may begin
            while (!line) {
                const void* hit = ::memmem(rest.data() + from, rest.size() - from, delimiter.data(),
                                           delimiter.size());
                if (!hit)
                    break;
                const auto p =
                    static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data());
                const std::string_view after = rest.substr(p + delimiter.size());
                if (after.empty() || after == "-" || after.starts_with("--") || after[0] == '\r' ||
                    util::is_ows(after[0]))
                    line = p;
                else
                    from = p + 1;
            }
            if (!line) {
                const std::size_t n = rest.size() - partial_delimiter(rest);
                if (step_ == step::body && n > 0)
                    out.part_data(rest.substr(0, n));
                return used + n;
            }
            if (step_ == step::body && *line > 0)
                out.part_data(rest.substr(0, *line));
            used += *line;
            const std::string_view after = rest.substr(*line + delimiter.size());
            if (after.empty() || after == "-")
                return used; // what follows the delimiter decides
            used += delimiter.size();
            step_ = step::after_delimiter;
            break;
        }
        case step::after_delimiter: {
            if (rest.size() < 2)
                return used;
            if (rest.starts_with("--")) {
                used += 2;
                if (in_part_)
                    out.end_part();
                in_part_ = false;
                step_ = step::epilogue;
                status_ = status::complete;
                return used;
            }
            if (rest[0] == '\r' || util::is_ows(rest[0])) {
                step_ = step::padding;
                break;
            }
            // The boundary text followed by anything else is no delimiter. Only the body's
            // opening line gets here undecided (a part's content decides before), so it was
            // preamble.
            step_ = step::preamble;
            break;
        }
        case step::padding: {
            std::size_t n = 0;
            while (n < rest.size() && util::is_ows(rest[n]))
                ++n;
            used += n;
            const std::string_view tail = rest.substr(n);
            if (tail.empty() || tail == "\r")
                return used;
            if (!tail.starts_with("\r\n")) {
                fail("malformed boundary line");
                return used;
            }
            used += 2;
            if (in_part_)
                out.end_part();
            in_part_ = false;
            if (++parts_ > limits_.parts) {
                fail("too many parts");
                return used;
            }
            step_ = step::headers;
            break;
        }
        case step::headers: {
            std::size_t block = 0;
            if (!rest.starts_with("\r\n")) {
                const auto p = rest.find("\r\n\r\n");
                if (p == std::string_view::npos) {
                    // A block at the limit is only known whole with the blank line after it:
                    // failing sooner would make the outcome depend on where the body was cut.
                    if (rest.size() >= limits_.header_bytes + 2)
                        fail("part headers too large");
                    return used;
                }
                block = p + 2;
            }
            if (block > limits_.header_bytes) {
                fail("part headers too large");
                return used;
            }
            part_info part;
            if (!read_headers(rest.substr(0, block), part)) {
                fail("malformed part header");
                return used;
            }
            used += block + 2;
            in_part_ = true;
            step_ = step::body;
            out.begin_part(part);
            break;
        }
        case step::epilogue:
            return in.size();
        }
    }
    return used;
}

parser::status parser::feed(std::string_view bytes, sink& out) {
    while (!bytes.empty() && status_ == status::more) {
        if (held_.empty()) {
            const std::size_t n = consume(bytes, out);
            bytes.remove_prefix(std::min(n, bytes.size()));
            if (status_ == status::more)
                held_.assign(bytes.data(), bytes.size());
            break;
        }
        const std::size_t before = held_.size();
        const std::size_t take = std::min(bytes.size(), HOLD_STEP);
        held_.append(bytes.data(), take);
        const std::size_t n = consume(held_, out);
        if (status_ != status::more)
            break;
        if (n >= before) {
            // The held bytes are used up: the rest is read in place, in the caller's piece,
            // instead of being copied through the held bytes step by step.
            held_.clear();
            bytes.remove_prefix(n - before);
        } else {
            held_.erase(0, n);
            bytes.remove_prefix(take);
        }
    }
    if (status_ != status::more)
        held_.clear();
    return status_;
}

parser::status parser::finish() {
    if (status_ == status::more)
        fail("body ended before the closing boundary");
    return status_;
}

} // namespace qd::http::multipart
