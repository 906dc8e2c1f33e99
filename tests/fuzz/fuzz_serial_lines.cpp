// The receiver's line protocol on raw device bytes: lines are the same however the reads cut
// them, each is valid UTF-8 without a line feed, and every frame reading holds for any line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <serial_protocol.hpp>
#include <util/values.hpp>

namespace proto = qd::serial_protocol;

namespace {

std::vector<std::string> split(std::string_view bytes, std::uint32_t cuts) {
    proto::line_splitter s;
    std::vector<std::string> out;
    std::uint32_t x = cuts;
    while (!bytes.empty()) {
        x = x * 1664525u + 1013904223u;
        std::size_t n =
            cuts == 0 ? bytes.size() : std::min<std::size_t>(bytes.size(), 1 + (x >> 29));
        for (auto& l : s.feed(bytes.substr(0, n)).lines)
            out.push_back(std::move(l));
        bytes.remove_prefix(n);
    }
    return out;
}

void check_frame(const std::string& line) {
    auto f = proto::parse_frame(line);
    if (!f.line.empty() && f.line.back() == '\r')
        std::abort();
    switch (f.kind) {
    case proto::frame_kind::ignored:
        if (!f.line.empty())
            std::abort();
        break;
    case proto::frame_kind::event:
        (void)proto::event_effect(f.body);
        break;
    case proto::frame_kind::lyric:
        if (auto t = proto::split_title(f.body); t && t->artist && t->artist->empty())
            std::abort();
        break;
    case proto::frame_kind::status:
        (void)proto::parse_status(f.body);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto cuts = in.ConsumeIntegral<std::uint32_t>() | 1u;
    std::string bytes = in.ConsumeRemainingBytesAsString();
    auto whole = split(bytes, 0);
    if (whole != split(bytes, cuts))
        std::abort();
    for (const auto& line : whole) {
        if (line.find('\n') != std::string::npos || !qd::util::valid_utf8(line))
            std::abort();
        check_frame(line);
    }
    // A status payload straight from the bytes reaches the JSON reader without a frame around it.
    (void)proto::parse_status(bytes);
    return 0;
}
