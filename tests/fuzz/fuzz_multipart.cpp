// multipart/form-data read in pieces: whatever the body and however it is cut, the parser gives
// the same parts, contents and outcome as when it reads the body whole, and no content holds a
// boundary line. The media type's boundary parameter is read from the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include <http/multipart.hpp>

namespace mp = qd::http::multipart;

namespace {

// The parts as one text: headers that matter, whole contents, ends, the outcome.
struct recorder : mp::sink {
    std::string trace;
    std::string delimiter;
    std::string content;
    void begin_part(const mp::part_info& p) override {
        trace += "[" + p.name + "|" + (p.filename ? "f:" + *p.filename : "-") + "|" +
                 p.content_type + "]";
        content.clear();
    }
    void part_data(std::string_view bytes) override {
        if (bytes.empty())
            std::abort(); // an empty piece is a wasted call the sink must not see
        content += bytes;
        trace += bytes;
    }
    // The delimiter text stays content only where no boundary line can follow it: not at the
    // end, not before "--", white space or a carriage return.
    void end_part() override {
        for (auto p = content.find(delimiter); p != std::string::npos;
             p = content.find(delimiter, p + 1)) {
            std::string_view after = std::string_view(content).substr(p + delimiter.size());
            if (after.empty() || after.starts_with("--") || after[0] == ' ' || after[0] == '\t' ||
                after[0] == '\r')
                std::abort();
        }
        trace += "<end>";
    }
};

std::string run(const std::string& boundary, mp::limits lim, std::string_view body,
                std::uint32_t cuts) {
    mp::parser p(boundary, lim);
    recorder r;
    r.delimiter = "\r\n--" + boundary;
    if (cuts == 0) {
        p.feed(body, r);
    } else {
        // Pieces of 1 to 16 bytes from a small generator: boundaries straddle pieces often.
        std::uint32_t x = cuts;
        while (!body.empty() && p.state() == mp::parser::status::more) {
            x = x * 1664525u + 1013904223u;
            std::size_t n = std::min<std::size_t>(body.size(), 1 + (x >> 28));
            p.feed(body.substr(0, n), r);
            body.remove_prefix(n);
        }
    }
    auto end = p.finish();
    r.trace += "#" + std::to_string(static_cast<int>(end)) + p.error();
    return r.trace;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string type = in.ConsumeRandomLengthString(100);
    auto parsed = mp::boundary_of(type);
    if (parsed && (parsed->empty() || parsed->size() > 70))
        std::abort();
    // The fixed boundary most of the time, so that the bodies reach past the first delimiter.
    std::string boundary = parsed && in.ConsumeBool() ? *parsed : "xB";
    mp::limits lim;
    lim.header_bytes = in.ConsumeIntegralInRange<std::size_t>(1, 200);
    lim.parts = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    auto cuts = in.ConsumeIntegral<std::uint32_t>() | 1u;
    std::string body = in.ConsumeRemainingBytesAsString();
    if (run(boundary, lim, body, 0) != run(boundary, lim, body, cuts))
        std::abort();
    return 0;
}
