#include <http/byte_range.hpp>

#include <limits>

#include <util/values.hpp>

namespace qd::http {

namespace {

using kind = range_request::kind;
// Wide enough for every difference of two positions and a size, signed or not.
using wide = __int128;

constexpr range_request WHOLE{};
constexpr range_request UNSATISFIABLE{kind::unsatisfiable, {}};
constexpr range_request UNREADABLE{kind::unreadable, {}};

// What a value that cannot be read gets: the strict reading passes it over, the videos refuse it.
range_request unreadable(range_dialect d) {
    return d == range_dialect::strict ? WHOLE : UNREADABLE;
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

// One position: an empty text is an absent position; false when the text is no number of the
// dialect.
bool read_position(std::string_view text, range_dialect d, std::optional<wide>& out) {
    if (text.empty())
        return true;
    if (d == range_dialect::strict) {
        const auto v = read_digits(text);
        if (v)
            out = *v;
        return v.has_value();
    }
    const auto v = util::parse_int_clamped(text);
    if (v)
        out = *v;
    return v.has_value();
}

// The one real element of a range list, where empty elements are allowed ("bytes=,0-5,");
// empty when there is none or more than one.
std::string_view only_element(std::string_view list) {
    std::string_view found;
    std::size_t elements = 0;
    while (true) {
        const auto comma = list.find(',');
        const std::string_view element = util::trim_ows(list.substr(0, comma));
        if (!element.empty()) {
            found = element;
            ++elements;
        }
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return elements == 1 ? found : std::string_view{};
}

} // namespace

range_request read_range(std::string_view value, std::uint64_t size, range_dialect dialect) {
    const bool strict = dialect == range_dialect::strict;

    // 1. The unit, and the range text after it.
    std::string trimmed; // the upload dialect's value without its white space
    std::string_view range_text;
    switch (dialect) {
    case range_dialect::strict: {
        value = util::trim_ows(value);
        const auto eq = value.find('=');
        if (eq == std::string_view::npos ||
            !util::iequal_ascii(util::trim_ows(value.substr(0, eq)), "bytes"))
            return WHOLE;
        // Only one real element of the list is served.
        range_text = only_element(value.substr(eq + 1));
        if (range_text.empty())
            return WHOLE;
        break;
    }
    case range_dialect::library: {
        const auto eq = value.find('=');
        if (util::trim(value.substr(0, eq)) != "bytes")
            return UNREADABLE;
        range_text = eq == std::string_view::npos ? "" : value.substr(eq + 1);
        break;
    }
    case range_dialect::upload: {
        trimmed = util::trim(value);
        const std::string_view v = trimmed;
        if (!v.starts_with("bytes="))
            return WHOLE;
        range_text = v.substr(6);
        break;
    }
    }

    // 2. The two positions either side of the first "-"; without one, the text is the first.
    const auto dash = range_text.find('-');
    if (dash == std::string_view::npos && strict)
        return WHOLE;
    if (dialect == range_dialect::upload && dash != std::string_view::npos &&
        range_text.find('-', dash + 1) != std::string_view::npos)
        return UNREADABLE; // more than two positions: a list, or garbage
    const std::string_view first_text = range_text.substr(0, dash);
    const std::string_view last_text =
        dash == std::string_view::npos ? "" : range_text.substr(dash + 1);
    std::optional<wide> first, last;
    if (!read_position(first_text, dialect, first) || !read_position(last_text, dialect, last))
        return unreadable(dialect);

    // 3. The range they name: from the first to the last, from the first to the end, or the
    // final N bytes; neither given, the whole representation.
    const wide n = static_cast<wide>(size);
    wide start = 0;
    wide end = n - 1;
    if (first)
        start = *first;
    else if (last)
        start = *last >= n ? 0 : n - *last;
    if (first && last)
        end = *last;
    if (strict) {
        if (!first && !last)
            return WHOLE;
        if (first && last && *last < *first)
            return WHOLE;
        if (!first && *last == 0)
            return UNSATISFIABLE;
        if (!first && n == 0)
            return WHOLE; // the last N bytes of nothing: nothing, which has no Content-Range
        if (end >= n)
            end = n - 1; // a last position beyond the end is cut to the last byte
    }
    // The video dialects fit nothing: the range lies inside the representation as asked.
    if (start < 0 || start > end || end >= n)
        return UNSATISFIABLE;
    return range_request{kind::partial, byte_range{static_cast<std::uint64_t>(start),
                                                   static_cast<std::uint64_t>(end)}};
}

std::string content_range(const byte_range& r, std::uint64_t size) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
           std::to_string(size);
}

std::string unsatisfied_range(std::uint64_t size) {
    return "bytes */" + std::to_string(size);
}

} // namespace qd::http
