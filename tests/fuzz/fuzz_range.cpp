// The Range header in each dialect: whatever the text, a partial answer lies inside the
// representation and its Content-Range names it; the strict reading never refuses a value, and
// the library videos never pass one over. Positions written from two integers reach the
// lenient numbers' whole range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include <http/byte_range.hpp>

namespace {

using qd::http::range_dialect;
using qd::http::range_request;

void check(const range_request& r, std::uint64_t size, range_dialect d) {
    if (d == range_dialect::strict && r.what == range_request::kind::unreadable)
        std::abort();
    if (d == range_dialect::library && r.what == range_request::kind::whole)
        std::abort();
    if (r.what != range_request::kind::partial)
        return;
    if (r.range.first > r.range.last || r.range.last >= size)
        std::abort();
    std::string expected = "bytes " + std::to_string(r.range.first) + "-" +
                           std::to_string(r.range.last) + "/" + std::to_string(size);
    if (qd::http::content_range(r.range, size) != expected)
        std::abort();
}

std::string maybe(FuzzedDataProvider& in) {
    if (!in.ConsumeBool())
        return {};
    return std::to_string(in.ConsumeIntegral<std::int64_t>());
}

void check_all(const std::string& value, std::uint64_t size) {
    for (auto d : {range_dialect::strict, range_dialect::library, range_dialect::upload})
        check(qd::http::read_range(value, size, d), size, d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Small sizes most of the time: that is where off-by-one errors show.
    std::uint64_t rep_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 64)
                                              : in.ConsumeIntegral<std::uint64_t>();
    const std::string first = maybe(in);
    const std::string last = maybe(in);
    check_all("bytes=" + first + "-" + last, rep_size);
    check_all(in.ConsumeRemainingBytesAsString(), rep_size);
    return 0;
}
