#include <http/byte_range.hpp>

#include <limits>

#include <util/values.hpp>

namespace qd::http {

namespace {

using kind = range_request::kind;

constexpr range_request WHOLE{};
constexpr range_request UNSATISFIABLE{kind::unsatisfiable, {}};

range_request partial(std::uint64_t first, std::uint64_t last) {
    return range_request{kind::partial, byte_range{first, last}};
}

// 1*DIGIT of any length; a value past 64 bits reads as the largest one, which lies beyond
// every representation all the same.
std::optional<std::uint64_t> read_digits(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            v = std::numeric_limits<std::uint64_t>::max();
        else
            v = v * 10 + d;
    }
    return v;
}

} // namespace

range_request parse_range(std::string_view value, std::uint64_t size) {
    value = util::trim_ows(value);
    const auto eq = value.find('=');
    if (eq == std::string_view::npos ||
        !util::iequal_ascii(util::trim_ows(value.substr(0, eq)), "bytes"))
        return WHOLE;
    // The list grammar allows empty elements ("bytes=,0-5,"); only one real element is served.
    std::string_view range_text;
    std::size_t elements = 0;
    std::string_view rest = value.substr(eq + 1);
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view element = util::trim_ows(rest.substr(0, comma));
        if (!element.empty()) {
            range_text = element;
            ++elements;
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (elements != 1)
        return WHOLE;
    const auto dash = range_text.find('-');
    if (dash == std::string_view::npos)
        return WHOLE;
    const std::string_view first_text = range_text.substr(0, dash);
    const std::string_view last_text = range_text.substr(dash + 1);
    if (first_text.empty()) {
        const auto suffix = read_digits(last_text);
        if (!suffix)
            return WHOLE;
        if (*suffix == 0)
            return UNSATISFIABLE;
        if (size == 0)
            return WHOLE; // the last N bytes of nothing: nothing, which has no Content-Range
        return partial(*suffix >= size ? 0 : size - *suffix, size - 1);
    }
    const auto first = read_digits(first_text);
    if (!first)
        return WHOLE;
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    if (!last_text.empty()) {
        const auto l = read_digits(last_text);
        if (!l || *l < *first)
            return WHOLE;
        last = *l;
    }
    if (*first >= size)
        return UNSATISFIABLE;
    return partial(*first, last >= size ? size - 1 : last);
}

range_request resolve_positions(std::optional<std::int64_t> first, std::optional<std::int64_t> last,
                                std::uint64_t size) {
    // Wide enough for every difference of two 64-bit positions and a size.
    using wide = __int128;
    const wide n = static_cast<wide>(size);
    wide start = 0;
    wide end = n - 1;
    if (first && last) {
        start = *first;
        end = *last;
    } else if (first) {
        start = *first;
    } else if (last) {
        start = n - *last;
        if (start < 0)
            start = 0;
    }
    if (start < 0 || start > end || end >= n)
        return UNSATISFIABLE;
    return partial(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end));
}

std::string content_range(const byte_range& r, std::uint64_t size) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
           std::to_string(size);
}

std::string unsatisfied_range(std::uint64_t size) {
    return "bytes */" + std::to_string(size);
}

} // namespace qd::http
