// The Range header and lenient positions: whatever the text, a partial answer lies inside the
// representation and its Content-Range names it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include <http/byte_range.hpp>

namespace {

using qd::http::range_request;

void check(const range_request& r, std::uint64_t size) {
    if (r.what != range_request::kind::partial)
        return;
    if (r.range.first > r.range.last || r.range.last >= size)
        std::abort();
    std::string expected = "bytes " + std::to_string(r.range.first) + "-" +
                           std::to_string(r.range.last) + "/" + std::to_string(size);
    if (qd::http::content_range(r.range, size) != expected)
        std::abort();
}

std::optional<std::int64_t> maybe(FuzzedDataProvider& in) {
    if (!in.ConsumeBool())
        return std::nullopt;
    return in.ConsumeIntegral<std::int64_t>();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Small sizes most of the time: that is where off-by-one errors show.
    std::uint64_t rep_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 64)
                                              : in.ConsumeIntegral<std::uint64_t>();
    auto first = maybe(in);
    auto last = maybe(in);
    check(qd::http::resolve_positions(first, last, rep_size), rep_size);
    std::string header = in.ConsumeRemainingBytesAsString();
    check(qd::http::parse_range(header, rep_size), rep_size);
    return 0;
}
