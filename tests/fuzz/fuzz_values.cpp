// The value helpers over arbitrary texts and JSON values: no undefined behaviour (float to
// integer casts, out-of-range reads), valid UTF-8 out of repr, and the helpers' own contracts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include <util/json.hpp>
#include <util/values.hpp>

namespace {

using json = nlohmann::ordered_json;
namespace util = qd::util;

// Unlike assert, this still checks when NDEBUG is defined.
void require(bool ok) {
    if (!ok)
        std::abort();
}

// nlohmann's strict writer refuses exactly the byte strings that are not UTF-8.
bool strict_utf8(const std::string& s) {
    // Building the value accepts any bytes; it is dump, with its default strict error handler,
    // that throws on bad UTF-8.
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// Compares addresses, not characters: an equal text copied elsewhere fails. An empty view passes
// wherever it points.
bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

void read_all_ways(const json& v) {
    (void)util::is_set(v);
    (void)util::text_or(&v, "");
    (void)util::int_or(&v, 0);
    (void)util::number_or(&v, 0);
    (void)util::lenient_int(&v, 0);
    (void)util::lenient_number(&v, 0);
    (void)util::plain_text(v);
    require(util::valid_utf8(util::repr(v)));
}

// The budget counts levels below this value: a call with 8 reads the root and up to eight levels
// under it.
void walk(const json& v, int budget) {
    read_all_ways(v);
    if (v.is_structured() && budget > 0)
        for (const auto& e : v)
            walk(e, budget - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // A backslash followed by another character ends this text early: the bytes 7, backslash, z,
    // [1,2] give "7" here and "[1,2]" as the JSON.
    const std::string text = in.ConsumeRandomLengthString(256);
    const std::string rest = in.ConsumeRemainingBytesAsString();

    require(util::valid_utf8(text) == strict_utf8(text));
    read_all_ways(json(text));
    // Only the number must survive the round trip, not its spelling.
    if (auto n = util::parse_int(text))
        require(util::parse_int(std::to_string(*n)) == n);

    const std::string lowered = util::lower(text);
    const std::string trimmed = util::trim(text);
    if (util::valid_utf8(text)) {
        require(util::valid_utf8(lowered));
        require(util::valid_utf8(trimmed));
        require(util::trim(trimmed) == trimmed);
        for (auto line : util::split_lines(text))
            require(inside(line, text));
        const auto fields = util::split_fields(text);
        for (auto f : fields)
            require(inside(f, text) && !f.empty());
        // A limit of 1 allows one cut, hence at most two pieces.
        const auto two = util::split_fields(text, 1);
        require(two.size() <= 2 && two.size() <= fields.size());
    }
    require(util::iequal_ascii(text, util::lower_ascii(text)));

    json doc = util::parse_json(rest);
    if (!doc.is_discarded()) {
        walk(doc, 8);
        // The order of tests matters: a numeric index on an object throws, and one past the end of
        // this non-const array would grow it.
        if (doc.is_array() && doc.size() >= 2 && doc[0].is_number() && doc[1].is_number()) {
            // If the pair [1,2] compares as -1, then swapped it must give 1.
            require(util::compare_numbers(doc[0], doc[1]) ==
                    -util::compare_numbers(doc[1], doc[0]));
            require(util::compare_numbers(doc[0], doc[0]) == 0);
        }
    }
    return 0;
}
