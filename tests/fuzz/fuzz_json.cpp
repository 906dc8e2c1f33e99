// Outside JSON: the depth count must agree with the document nlohmann builds, and the guarded
// parse must accept exactly the documents within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <util/json.hpp>

namespace {

using json = nlohmann::ordered_json;

std::size_t depth_of(const json& v) {
    if (!v.is_structured())
        return 0;
    std::size_t inner = 0;
    for (const auto& e : v)
        inner = std::max(inner, depth_of(e));
    return inner + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t depth = qd::util::json_depth(text);
    json guarded = qd::util::parse_json(text);
    if (depth > qd::util::MAX_JSON_DEPTH) {
        if (!guarded.is_discarded())
            std::abort();
        return 0;
    }
    json plain = json::parse(text.begin(), text.end(), nullptr, false);
    if (plain.is_discarded() != guarded.is_discarded())
        std::abort();
    if (!guarded.is_discarded() && plain != guarded)
        std::abort();
    // The parser stops at a NUL byte and ignores what follows; the depth count reads on. A
    // repeated key keeps only its last value, so the document may be shallower than its text,
    // never deeper.
    if (!guarded.is_discarded() && text.find('\0') == std::string_view::npos &&
        depth_of(guarded) > depth)
        std::abort();
    return 0;
}
