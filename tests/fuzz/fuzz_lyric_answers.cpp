// The lyric services' answers as they come off the wire: the JSON answer in any of its encodings,
// a text answer in a named character set, the QQ Music JSONP lyric with its Base64, and the LRC
// cleaning of whatever lyric comes out. The first byte picks the service. An answer is read or
// refused as a value, nothing thrown (anything thrown would reach the operator as an unexpected
// fault), and every text handed on is valid UTF-8 and lays out as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <lyrics_search.hpp>
#include <util/values.hpp>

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

// Each reading's value is checked; its failure (of the services' own kinds) is a value too.
template <class T, class F> void when_read(const search::outcome<T>& got, F check) {
    if (got)
        check(*got);
}

void read_answer(std::uint8_t which, std::string_view body) {
    const auto answer = [&] { return search::decode_json_answer(body); };
    switch (which % 8) {
    case 0:
        if (auto a = answer())
            when_read(search::read_lrclib_search(*a),
                      [](const search::json& h) { (void)h.dump(); });
        break;
    case 1:
        if (auto a = answer())
            when_read(search::read_netease_search(*a),
                      [](const search::json& h) { (void)h.dump(); });
        break;
    case 2:
        if (auto a = answer())
            when_read(search::read_qq_search(*a), [](const search::json& h) { (void)h.dump(); });
        break;
    case 3:
        if (auto a = answer())
            when_read(search::read_lrclib_lyric(*a, "a", "b"), check_text);
        break;
    case 4:
        if (auto a = answer())
            when_read(search::read_netease_lyric(*a), check_text);
        break;
    case 5: {
        // The content type first, up to a line feed: the answer's declared character set.
        auto eol = body.find('\n');
        auto type = body.substr(0, eol);
        auto rest = eol == std::string_view::npos ? std::string_view() : body.substr(eol + 1);
        auto text = search::decode_text_answer(rest, type);
        if (!qd::util::valid_utf8(text))
            std::abort();
        when_read(search::read_qq_lyric(text), check_text);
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
    read_answer(data[0], body);
    return 0;
}
