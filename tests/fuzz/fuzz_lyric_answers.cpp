// The lyric services' answers as they come off the wire: the JSON answer in any of its encodings,
// a text answer in a named character set, the QQ Music JSONP lyric with its Base64, and the LRC
// cleaning of whatever lyric comes out. The first byte picks the service. An answer is read or
// refused with the services' own two failures only (anything else would reach the operator as
// an unexpected fault), and every text handed on is valid UTF-8 and lays out as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lyrics_search.hpp"
#include "util/values.hpp"

namespace search = qd::lyrics_search;

namespace {

void check_lines(std::string_view lyric) {
    for (const auto& line : search::clean_lrc(lyric)) {
        if (line.empty() || line.find('\n') != std::string::npos)
            std::abort();
        if (qd::util::valid_utf8(lyric) &&
            (!qd::util::valid_utf8(line) || qd::util::trim(line) != line))
            std::abort();
    }
}

void check_text(const std::string& text) {
    if (!qd::util::valid_utf8(text))
        std::abort();
    (void)search::json(text).dump();
    check_lines(text);
}

void read_answer(std::uint8_t which, std::string_view body) {
    switch (which % 8) {
    case 0: {
        auto hits = search::read_lrclib_search(search::decode_json_answer(body));
        (void)hits.dump();
        break;
    }
    case 1:
        (void)search::read_netease_search(search::decode_json_answer(body)).dump();
        break;
    case 2:
        (void)search::read_qq_search(search::decode_json_answer(body)).dump();
        break;
    case 3:
        check_text(search::read_lrclib_lyric(search::decode_json_answer(body), "a", "b"));
        break;
    case 4:
        check_text(search::read_netease_lyric(search::decode_json_answer(body)));
        break;
    case 5: {
        // The content type first, up to a line feed: the answer's declared character set.
        auto eol = body.find('\n');
        auto type = body.substr(0, eol);
        auto rest = eol == std::string_view::npos ? std::string_view() : body.substr(eol + 1);
        auto text = search::decode_text_answer(rest, type);
        if (!qd::util::valid_utf8(text))
            std::abort();
        check_text(search::read_qq_lyric(text));
        break;
    }
    case 6:
        (void)search::decode_base64(body);
        break;
    default:
        check_lines(body);
        check_lines(qd::util::utf8_replacing(body));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        read_answer(data[0], body);
    } catch (const search::value_error&) {
    } catch (const search::shape_error&) {
    }
    return 0;
}
