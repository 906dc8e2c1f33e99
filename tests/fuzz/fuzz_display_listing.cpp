// The display tool's listings and resolution values: whatever the text, every mode read has a
// name of digits "x" digits (and an "i"), its sizes and at least one rate of digits; a value is
// normalised only to a listed mode and one of its rates; an EDID is whole lines of lower-case hex.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include <routes/display_listing.hpp>

namespace display = qd::routes::display;
namespace detail = qd::routes::display::detail;

namespace {

bool digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void check_mode(const display::display_mode& m) {
    std::string_view size = m.name;
    if (!size.empty() && size.back() == 'i')
        size.remove_suffix(1);
    const auto x = size.find('x');
    if (x == std::string_view::npos || !digits(size.substr(0, x)) || !digits(size.substr(x + 1)))
        std::abort();
    if (m.w < 0 || m.h < 0 || m.rates.empty())
        std::abort();
    for (const auto& r : m.rates) {
        const auto dot = r.rate.find('.');
        if (!digits(std::string_view(r.rate).substr(0, dot)) ||
            (dot != std::string::npos && !digits(std::string_view(r.rate).substr(dot + 1))))
            std::abort();
    }
}

bool lists(const display::display_mode& m, std::string_view rate) {
    for (const auto& r : m.rates)
        if (r.rate == rate)
            return true;
    return false;
}

void check_normalized(const display::display_query& q, std::string_view value) {
    const auto got = detail::normalize(q, value);
    const auto* mode = detail::find_mode(q, value);
    if (got.has_value() != (mode != nullptr))
        std::abort();
    if (!got)
        return;
    const auto [name, rate] = detail::split_value(*got);
    if (name != mode->name || !lists(*mode, rate))
        std::abort();
    // A normalised value normalises to itself.
    if (detail::normalize(q, *got) != got)
        std::abort();
    if (!lists(*mode, detail::apply_rate(*mode, "")))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string value = in.ConsumeRandomLengthString(64);
    const std::string listing = in.ConsumeRemainingBytesAsString();

    const auto parsed = detail::parse_modes(listing);
    if (!parsed.output && !parsed.modes.empty())
        std::abort();
    const display::display_query q{true, parsed.output, parsed.modes};
    for (const auto& m : q.modes) {
        check_mode(m);
        check_normalized(q, m.name);
    }
    check_normalized(q, value);
    (void)display::to_json(q).dump();

    const std::string edid = detail::parse_edid(listing, parsed.output.value_or(value));
    if (edid.size() % 32 != 0)
        std::abort();
    for (char c : edid)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            std::abort();
    const std::string id = detail::screen_id(parsed.output.value_or(value), edid);
    if (!edid.empty() && id.size() != 5 + 16)
        std::abort();
    return 0;
}
