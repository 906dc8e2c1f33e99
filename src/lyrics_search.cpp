/*
 * Asks LRCLIB, NetEase and QQ Music for songs and lyrics and turns their answers into uniform hits
 * or plain lyric text. Each client call follows one path: a request builder fills an `outgoing`,
 * client::send fetches it, a decoder turns the bytes into JSON or text, and a read_ function
 * checks the shape and picks out the members. Problems travel back as a `failure` inside an
 * `outcome`; the caller's own cancellation is the exception and is rethrown. Builders, decoders
 * and readers work on their arguments alone, without the network. clean_lrc stands apart from this
 * path: it strips tags and time stamps from raw LRC text.
 */
#include <lyrics_search.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <log.hpp>
#include <util/digest.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::lyrics_search {

namespace {

const log::logger_ptr& logger() {
    // Created on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const auto l = log::get("qd.lyrics_search");
    return l;
}

// An empty variable counts as unset. Trailing slashes are cut because the request builders append
// paths that begin with one: "base//" becomes "base", and "/search" then joins with a single
// slash.
std::string env_base(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    std::string out = v;
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

// How an answer is quoted in a warning: its Python-style text, cut to 200 characters.
std::string shown(const json& answer) {
    return util::first_chars(util::repr(answer), 200);
}

using util::member;

// The member as the answer gives it (null included), or the fallback when it is absent.
json member_or(const json& object, const char* key, json fallback) {
    const json* v = member(object, key);
    return v ? *v : std::move(fallback);
}

// Names the value side outright, so that choosing between value and failure does not depend on
// which conversions T allows.
template <class T> outcome<T> ok(T v) {
    return outcome<T>(boost::system::in_place_value, std::move(v));
}

failure value_failure(std::string message) {
    return failure{failure::kind::value, std::move(message), {}};
}

// For an answer that is valid JSON but has the wrong type somewhere. The offending value is quoted
// in the message, cut to 200 characters so that a large answer does not flood it.
failure shape(const std::string& what, const json& value) {
    return failure{
        failure::kind::shape, what + ": " + util::first_chars(util::repr(value), 200), {}};
}

// A filled result means trouble: callers stop and return the failure, and go on when it is empty.
std::optional<failure> song_object(const json& song) {
    if (!song.is_object())
        return shape("song entry is not an object", song);
    return std::nullopt;
}

// --- text decoding ---

outcome<std::string> decode_strict(std::string_view bytes, const char* charset) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(charset, &status);
    if (U_FAILURE(status))
        return value_failure(std::string("unknown character set ") + charset);
    // Makes ICU stop with an error at the first malformed sequence, where its default would put in
    // a replacement character and carry on.
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    const char* src = bytes.data();
    const char* src_end = src + bytes.size();
    // One UTF-16 unit per input byte is more than enough for the UTF-16 and UTF-32 input passed
    // here: a unit takes at least two bytes. A character set that yields more units than bytes
    // would run out of room and be reported as undecodable.
    std::u16string out(bytes.size() + 1, u'\0');
    UChar* target = reinterpret_cast<UChar*>(out.data());
    UChar* target_end = target + out.size();
    // The `true` marks the end of the input, so a sequence cut short is an error too: three bytes
    // of UTF-16 fail instead of losing the last one. The call also advances target and src, which
    // give the length and the error position below.
    ucnv_toUnicode(conv, &target, target_end, &src, src_end, nullptr, true, &status);
    // Closed before the status is looked at, so both the failing and the successful path release
    // the converter.
    ucnv_close(conv);
    if (U_FAILURE(status)) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "'%s' codec can't decode the bytes near position %zu",
                      charset, static_cast<std::size_t>(src - bytes.data()));
        return value_failure(msg);
    }
    out.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(out.data())));
    std::string utf8;
    // This constructor borrows the buffer of `out` without copying it, so `out` has to stay alive
    // and unchanged until the conversion is done.
    icu::UnicodeString(false, out.data(), static_cast<std::int32_t>(out.size())).toUTF8String(utf8);
    return ok(std::move(utf8));
}

std::optional<failure> check_utf8(std::string_view bytes) {
    // The test asks whether there is a position at all, so an invalid byte at position 0 is caught
    // too. The cast to unsigned char below keeps a byte such as 0xff from being printed
    // sign-extended.
    if (auto at = util::invalid_utf8_at(bytes)) {
        char msg[128];
        std::snprintf(msg, sizeof msg,
                      "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid UTF-8",
                      static_cast<unsigned char>(bytes[*at]), *at);
        return value_failure(msg);
    }
    return std::nullopt;
}

// Finds the character set in a Content-Type value, in lower case and without quotes: `text/html;
// Charset="GBK"; x` gives "gbk". Without a charset parameter the result is empty, which
// decode_text_answer reads as UTF-8.
std::string charset_of(std::string_view content_type) {
    const std::string lower = util::lower_ascii(content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos)
        return "";
    std::string v = lower.substr(at + 8);
    v = v.substr(0, v.find(';'));
    auto strip = [](std::string& s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '"' || s.front() == '\''))
            s.erase(0, 1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '"' || s.back() == '\''))
            s.pop_back();
    };
    strip(v);
    return v;
}

// --- LRC patterns, compiled once; \p{Nd} so that digits of any script read as digits ---

const RE2& tag_re() {
    // Meant for whole lines: "[ar:Name]" matches in full, while "[ti:Song] words" does not, as it
    // does not end in a bracket. Time stamps never match, since letters must come before the
    // colon.
    static const RE2 re(R"(\[[a-zA-Z]+:.*\])");
    return re;
}
const RE2& time_re() {
    // Matches "[1:2]" and "[01:02.345]", with a dot or a colon before the fraction, but not
    // "[123:45]".
    static const RE2 re(R"(\[\p{Nd}{1,2}:\p{Nd}{1,2}(?:[.:]\p{Nd}{1,3})?\])");
    return re;
}
const RE2& word_re() {
    // The same stamp in angle brackets, as it stands between the words of a line.
    static const RE2 re(R"(<\p{Nd}{1,2}:\p{Nd}{1,2}(?:[.:]\p{Nd}{1,3})?>)");
    return re;
}

} // namespace

// --- where the services are ---

endpoints endpoints::from_environment() {
    // The built-in addresses serve as fallbacks, so each service can be redirected separately.
    // qqmusic_site is not read from the environment: the Referer of a lyric request stays the same
    // when the QQ Music origin is moved.
    endpoints e;
    e.lrclib_base = env_base("QD_LRCLIB_BASE", e.lrclib_base);
    e.netease_origin = env_base("QD_NETEASE_BASE", e.netease_origin);
    e.qqmusic_origin = env_base("QD_QQMUSIC_BASE", e.qqmusic_origin);
    return e;
}

// --- requests ---

http::name_values json_request_headers(const http::name_values& given) {
    // Starts from the default User-Agent; a given header of the same name takes its place, and
    // others are appended. Names are compared with case, so a caller has to write "User-Agent"
    // exactly to replace the default and not add a second one.
    http::name_values out{{"User-Agent", std::string(UA)}};
    for (const auto& [name, value] : given) {
        bool replaced = false;
        for (auto& h : out)
            if (h.first == name) {
                h.second = value;
                replaced = true;
            }
        if (!replaced)
            out.emplace_back(name, value);
    }
    return out;
}

outgoing lrclib_search_request(const endpoints& where, std::string_view query) {
    return {where.lrclib_base + "/search",
            {{"q", std::string(query)}},
            json_request_headers({{"User-Agent", std::string(APP_UA)}})};
}

outgoing lrclib_get_request(const endpoints& where, std::string_view track_name,
                            std::string_view artist_name,
                            const std::optional<std::string>& album_name,
                            std::optional<std::int64_t> duration) {
    outgoing r{where.lrclib_base + "/get",
               {{"track_name", std::string(track_name)}, {"artist_name", std::string(artist_name)}},
               json_request_headers({{"User-Agent", std::string(APP_UA)}})};
    // An empty album and a duration of 0 are left out of the query. 0 is also what
    // read_lrclib_search puts in a hit whose duration is absent, so such a hit's value can be
    // passed on as it is.
    if (album_name && !album_name->empty())
        r.params.emplace_back("album_name", *album_name);
    if (duration && *duration != 0)
        r.params.emplace_back("duration", std::to_string(*duration));
    return r;
}

outgoing netease_search_request(const endpoints& where, std::string_view query, int limit) {
    return {where.netease_search_url(),
            {{"s", std::string(query)}, {"type", "1"}, {"limit", std::to_string(limit)}},
            json_request_headers({{"User-Agent", std::string(NETEASE_UA)},
                                  {"Accept", std::string(NETEASE_ACCEPT)}})};
}

outgoing netease_lyric_request(const endpoints& where, std::string_view nid) {
    return {where.netease_lyric_url(),
            {{"id", std::string(nid)}, {"lv", "-1"}, {"kv", "-1"}, {"tv", "-1"}},
            json_request_headers({{"User-Agent", std::string(NETEASE_UA)},
                                  {"Accept", std::string(NETEASE_ACCEPT)}})};
}

outgoing qq_search_request(const endpoints& where, std::string_view query) {
    return {where.qq_search_url(),
            {{"format", "json"}, {"p", "1"}, {"n", "20"}, {"w", std::string(query)}},
            json_request_headers({})};
}

outgoing qq_lyric_request(const endpoints& where, std::string_view songmid) {
    // Does not go through json_request_headers: the list is complete here, with the default
    // User-Agent and a Referer.
    return {where.qq_lyric_url(),
            {{"songmid", std::string(songmid)}, {"format", "json"}},
            {{"User-Agent", std::string(UA)}, {"Referer", where.qqmusic_site}}};
}

// --- decoding ---

outcome<json> decode_json_answer(std::string_view body) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
    auto starts = [&](std::string_view prefix) { return body.substr(0, prefix.size()) == prefix; };
    using namespace std::string_view_literals;
    const char* charset = "UTF-8";
    // The UTF-32 marks are tested first because ff fe 00 00 begins with the UTF-16 mark ff fe and
    // would be mistaken for it. The sv literals keep the zero bytes, where a plain C string would
    // end at the first one. With a mark present, the converter takes the byte order from it.
    if (starts("\x00\x00\xfe\xff"sv) || starts("\xff\xfe\x00\x00"sv))
        charset = "UTF-32";
    else if (starts("\xfe\xff"sv) || starts("\xff\xfe"sv))
        charset = "UTF-16";
    else if (starts("\xef\xbb\xbf"sv))
        body.remove_prefix(3);
    else if (body.size() >= 4) {
        // Without a mark, the zero bytes around the first ASCII character tell width and order.
        // `{"` is 7b 00 22 00 in UTF-16LE and 00 7b 00 22 in UTF-16BE; in UTF-32LE "{" alone is 7b
        // 00 00 00. Text without a zero in the first two bytes stays UTF-8.
        if (byte(0) == 0)
            charset = byte(1) ? "UTF-16BE" : "UTF-32BE";
        else if (byte(1) == 0)
            charset = (byte(2) || byte(3)) ? "UTF-16LE" : "UTF-32LE";
    } else if (body.size() == 2) {
        // Two bytes can hold one UTF-16 character, such as the number 1 as 31 00. Bodies of other
        // lengths below four are read as UTF-8.
        if (byte(0) == 0)
            charset = "UTF-16BE";
        else if (byte(1) == 0)
            charset = "UTF-16LE";
    }
    std::string text;
    if (std::string_view(charset) == "UTF-8") {
        // Strict, unlike decode_text_answer: invalid UTF-8 fails the whole answer and is not
        // patched with replacement characters.
        if (auto bad = check_utf8(body))
            return std::move(*bad);
        text = std::string(body);
    } else {
        auto decoded = decode_strict(body, charset);
        if (!decoded)
            return decoded.error();
        text = std::move(*decoded);
    }
    std::string error;
    json value = util::parse_json(text, error);
    if (value.is_discarded())
        return value_failure(error);
    return ok(std::move(value));
}

// Never reports a failure: damaged bytes are replaced, and the worst outcome is text that the
// reader after it rejects.
std::string decode_text_answer(std::string_view body, std::string_view content_type) {
    const std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8")
        return util::utf8_replacing(body);
    UErrorCode status = U_ZERO_ERROR;
    // Opened only to learn whether ICU knows the name, because the UnicodeString constructor used
    // below has no way to report an unknown one.
    UConverter* conv = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status))
        return util::utf8_replacing(body); // a character set nobody knows: UTF-8
    ucnv_close(conv);
    icu::UnicodeString text(body.data(), static_cast<std::int32_t>(body.size()), charset.c_str());
    std::string out;
    text.toUTF8String(out);
    return out;
}

outcome<std::string> decode_base64(std::string_view text) {
    // A pass of its own, so that a non-ASCII byte is refused even after the padding, where the
    // loop below would have stopped reading.
    for (unsigned char c : text)
        if (c >= 0x80)
            return value_failure("string argument should contain only ASCII characters");
    std::string out;
    // An upper bound on the output, three bytes for each started group of four, so the string does
    // not grow while decoding.
    out.reserve(text.size() / 4 * 3 + 3);
    int quad = 0; // position inside the current group of four
    int pads = 0;
    std::size_t data_chars = 0;
    // The low bits of the last digit that have not yet filled a byte. "TWFu" has the digits 19,
    // 22, 5 and 46: 19 and 22 give 77 with 6 left over, 5 makes 97 with 1 left over, and 46
    // completes 110, which spells "Man".
    unsigned left = 0;
    for (unsigned char c : text) {
        // Padding counts only after two digits of a group. In "TQ==" the first sign makes 2 + 1 =
        // 3 and is skipped, the second makes 4 and returns "M"; whatever follows is ignored.
        if (c == '=') {
            // Padding ends the input once it completes a group; earlier padding is skipped.
            if (quad >= 2 && quad + ++pads >= 4)
                return ok(std::move(out));
            continue;
        }
        const int v = util::base64_digit(c);
        // Characters outside the alphabet, line breaks for instance, are skipped without
        // disturbing the group.
        if (v < 0)
            continue;
        // A digit after early padding starts the count again, so "TW=Fu" still decodes to "Man".
        pads = 0;
        ++data_chars;
        switch (quad) {
        case 0:
            left = unsigned(v);
            quad = 1;
            break;
        case 1:
            out.push_back(char((left << 2) | (unsigned(v) >> 4)));
            left = unsigned(v) & 0x0f;
            quad = 2;
            break;
        case 2:
            out.push_back(char((left << 4) | (unsigned(v) >> 2)));
            left = unsigned(v) & 0x03;
            quad = 3;
            break;
        default:
            out.push_back(char((left << 6) | unsigned(v)));
            quad = 0;
            break;
        }
    }
    // A single leftover digit carries six bits, too few for a byte: "TWFuT" has five data
    // characters and fails here.
    if (quad == 1)
        return value_failure("Invalid base64-encoded string: number of data characters (" +
                             std::to_string(data_chars) +
                             ") cannot be 1 more than a multiple of 4");
    // Two or three leftover digits without full padding fail as well: "TQ" is refused although its
    // byte has already been produced.
    if (quad != 0)
        return value_failure("Incorrect padding");
    return ok(std::move(out));
}

// --- answers ---

outcome<json> read_lrclib_search(const json& answer) {
    // An answer that is no list counts as no hits and is logged, but a list entry that is no
    // object fails the whole search. read_netease_search and read_qq_search draw the same line
    // between the outermost shape and the songs.
    if (!answer.is_array()) {
        logger()->warn("LRCLIB search returned unexpected shape: {}", shown(answer));
        return ok(json::array());
    }
    json hits = json::array();
    for (const auto& r : answer) {
        if (auto odd = song_object(r))
            return std::move(*odd);
        hits.push_back(json{{"id", member_or(r, "id", nullptr)},
                            {"songname", member_or(r, "trackName", "")},
                            {"singer", member_or(r, "artistName", "")},
                            {"albumname", member_or(r, "albumName", "")},
                            {"duration", member_or(r, "duration", 0)},
                            {"source", "lrclib"},
                            {"syncedLyrics", member_or(r, "syncedLyrics", "")},
                            {"plainLyrics", member_or(r, "plainLyrics", "")},
                            {"instrumental", member_or(r, "instrumental", false)}});
    }
    return ok(std::move(hits));
}

outcome<std::string> read_lrclib_lyric(const json& answer, std::string_view track_name,
                                       std::string_view artist_name) {
    const std::string song = std::string(track_name) + " - " + std::string(artist_name);
    if (!answer.is_object())
        return value_failure("LRCLIB returned unexpected response for " + song);
    auto text_of = [&](const char* key) -> std::string {
        const json* v = member(answer, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    // The synced text is preferred; the plain one is used when the synced one is absent, not text
    // or empty. Values of another type count as empty here and are not a shape failure.
    std::string lyric = text_of("syncedLyrics");
    if (lyric.empty())
        lyric = text_of("plainLyrics");
    if (util::is_blank(lyric))
        return value_failure("LRCLIB: " + song + " 没有可用歌词");
    return ok(std::move(lyric));
}

namespace {

// The joined names of NetEase artists: nameless ones are left out.
outcome<std::string> netease_singer(const json& song) {
    // Artists without a name add no separator either: "A", a nameless one and "B" give "A, B". If
    // no name remains, the placeholder for an unknown singer is returned.
    const json* artists = member(song, "artists");
    std::string out;
    if (artists && util::is_set(*artists)) {
        if (!artists->is_array())
            return shape("artists is not a list", *artists);
        for (const auto& a : *artists) {
            if (!a.is_object())
                return shape("artist is not an object", a);
            const json* name = member(a, "name");
            if (!name || !util::is_set(*name))
                continue;
            if (!name->is_string())
                return shape("artist name is not text", *name);
            if (!out.empty())
                out += ", ";
            out += name->get<std::string>();
        }
    }
    return ok(out.empty() ? std::string("未知歌手") : std::move(out));
}

// Turns NetEase's milliseconds into whole seconds, rounded down. An absent duration gives 0, one
// that is not a number a shape failure.
outcome<std::int64_t> netease_seconds(const json& song) {
    const json* d = member(song, "duration");
    if (!d || !util::is_set(*d))
        return ok<std::int64_t>(0);
    if (d->is_boolean())
        return ok<std::int64_t>(0); // true is 1 ms
    // Dividing before the cast makes any unsigned value fit: even the largest, divided by 1000, is
    // far below the signed maximum.
    if (d->is_number_unsigned())
        return ok(static_cast<std::int64_t>(d->get<std::uint64_t>() / 1000));
    if (d->is_number_integer()) {
        const std::int64_t ms = d->get<std::int64_t>();
        // C++ division rounds towards zero, so negative values need another formula to round down:
        // -1 gives -1, -1000 gives -1 and -1001 gives -2. Adding 1 before negating keeps the
        // smallest 64-bit value from overflowing.
        return ok(ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1);
    }
    if (d->is_number_float()) {
        const double s = std::floor(d->get<double>() / 1000.0);
        // Converting a double outside the 64-bit range to an integer is undefined, so infinities
        // and values beyond 9.0e18, a little under that range's end, are turned away before the
        // cast.
        if (!std::isfinite(s) || std::fabs(s) > 9.0e18)
            return shape("duration out of range", *d);
        return ok(static_cast<std::int64_t>(s));
    }
    return shape("duration is not a number", *d);
}

} // namespace

outcome<json> read_netease_search(const json& answer) {
    if (!answer.is_object()) {
        logger()->warn("NetEase search returned unexpected shape: {}", shown(answer));
        return ok(json::array());
    }
    const json code = member_or(answer, "code", nullptr);
    // An absent code has become null and fails the number test, which also keeps anything but
    // numbers away from the comparison.
    if (!code.is_number() || util::compare_numbers(code, 200) != 0)
        return value_failure("NetEase search returned code " + util::plain_text(code));
    json hits = json::array();
    const json* result = member(answer, "result");
    // A missing result, or a result without songs, is a search that found nothing; one that is
    // present with the wrong type is a failure.
    if (!result || !util::is_set(*result))
        return ok(std::move(hits));
    if (!result->is_object())
        return shape("result is not an object", *result);
    const json* songs = member(*result, "songs");
    if (!songs || !util::is_set(*songs))
        return ok(std::move(hits));
    if (!songs->is_array())
        return shape("songs is not a list", *songs);
    for (const auto& song : *songs) {
        if (auto odd = song_object(song))
            return std::move(*odd);
        const json* id = member(song, "id");
        json album_name = "";
        if (const json* album = member(song, "album"); album && util::is_set(*album)) {
            if (!album->is_object())
                return shape("album is not an object", *album);
            album_name = member_or(*album, "name", "");
        }
        auto singer = netease_singer(song);
        if (!singer)
            return singer.error();
        auto seconds = netease_seconds(song);
        if (!seconds)
            return seconds.error();
        // The id is stored as text whatever type it came in, because netease_lyric_request takes
        // it as text. A song without an id keeps an empty nid and is still listed.
        hits.push_back(json{{"nid", id ? util::plain_text(*id) : std::string()},
                            {"songname", member_or(song, "name", "")},
                            {"singer", std::move(*singer)},
                            {"albumname", std::move(album_name)},
                            {"duration", *seconds},
                            {"source", "netease"}});
    }
    return ok(std::move(hits));
}

outcome<std::string> read_netease_lyric(const json& answer) {
    if (!answer.is_object())
        return value_failure("NetEase lyric response is not valid JSON");
    const json code = member_or(answer, "code", nullptr);
    if (!code.is_number() || util::compare_numbers(code, 200) != 0)
        return value_failure("NetEase lyric returned code " + util::plain_text(code));
    // The part's lyric when it has one; a part that is no object is a shape failure.
    std::optional<failure> odd;
    // A null return can mean "no lyric" or "wrong shape", and only `odd` tells them apart. It
    // therefore has to be tested after each call, before the null is taken for an absence.
    auto lyric_of = [&](const char* key) -> const json* {
        const json* part = member(answer, key);
        if (!part || !util::is_set(*part))
            return nullptr;
        if (!part->is_object()) {
            odd = shape(std::string(key) + " is not an object", *part);
            return nullptr;
        }
        const json* lyric = member(*part, "lyric");
        return lyric && util::is_set(*lyric) ? lyric : nullptr;
    };
    const json* lyric = lyric_of("lrc");
    if (odd)
        return std::move(*odd);
    // The second part is looked at only when the first gave no lyric, so a malformed klyric does
    // no harm to an answer whose lrc has one.
    if (!lyric)
        lyric = lyric_of("klyric");
    if (odd)
        return std::move(*odd);
    // The type has to be settled before get_ref below, which throws on a value that is not a
    // string.
    if (lyric && !lyric->is_string())
        return shape("lyric is not text", *lyric);
    if (!lyric || util::is_blank(lyric->get_ref<const std::string&>()))
        return value_failure("NetEase returned empty lyric (song may have no LRC)");
    return ok(lyric->get<std::string>());
}

outcome<json> read_qq_search(const json& answer) {
    // Stays null unless data, song and list are all there, with an object at each step down. Any
    // gap ends in the warning and the empty result below.
    const json* list = nullptr;
    if (answer.is_object())
        if (const json* data = member(answer, "data"); data && data->is_object())
            if (const json* song = member(*data, "song"); song && song->is_object())
                list = member(*song, "list");
    if (!list) {
        logger()->warn("QQ Music search returned unexpected shape: {}", shown(answer));
        return ok(json::array());
    }
    json hits = json::array();
    if (list->is_string() || list->is_object()) {
        // Walked like a list: an empty one gives no songs, any entry is no song.
        if (list->empty() || (list->is_string() && list->get_ref<const std::string&>().empty()))
            return ok(std::move(hits));
        return shape("song list is not a list", *list);
    }
    if (!list->is_array())
        return shape("song list is not a list", *list);
    for (const auto& s : *list) {
        if (auto odd = song_object(s))
            return std::move(*odd);
        std::string singer = "未知歌手";
        if (const json* singers = member(s, "singer"); singers && util::is_set(*singers)) {
            if (!singers->is_array())
                return shape("singer is not a list", *singers);
            singer.clear();
            // A flag and not a test for an empty string, because empty names are kept here: "" and
            // "B" give ", B". netease_singer can test its output instead, as it leaves such names
            // out.
            bool first = true;
            for (const auto& one : *singers) {
                if (!one.is_object())
                    return shape("singer entry is not an object", one);
                const json name = member_or(one, "name", "");
                if (!name.is_string())
                    return shape("singer name is not text", name);
                if (!first)
                    singer += ", ";
                first = false;
                singer += name.get<std::string>();
            }
        }
        hits.push_back(json{{"songmid", member_or(s, "songmid", "")},
                            {"songname", member_or(s, "songname", "")},
                            {"singer", singer},
                            {"albumname", member_or(s, "albumname", "")},
                            {"source", "qqmusic"}});
    }
    return ok(std::move(hits));
}

outcome<std::string> read_qq_lyric(std::string_view text) {
    // Cutting from the first "{" to the last "}" removes a JSONP wrapper:
    // callback({"lyric":"..."}) leaves only the object, and bare JSON passes unchanged.
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos)
        return value_failure("QQ Music lyric response is not valid JSON/JSONP");
    // When the last "}" stands before the first "{", the length would wrap around; the empty cut
    // makes the parser report the error instead.
    const std::string_view cut =
        close >= open ? text.substr(open, close - open + 1) : std::string_view();
    std::string error;
    const json answer = util::parse_json(cut, error);
    if (answer.is_discarded())
        return value_failure("Failed to parse QQ Music lyric response: " + error);
    const json* lyric = answer.is_object() ? member(answer, "lyric") : nullptr;
    if (!lyric || !util::is_set(*lyric))
        return value_failure("QQ Music returned empty lyric (song may have no LRC)");
    const std::string undecodable = "Failed to base64-decode lyric: ";
    if (!lyric->is_string())
        return value_failure(undecodable + "argument should be text, not " + lyric->type_name());
    auto bytes = decode_base64(lyric->get_ref<const std::string&>());
    if (!bytes)
        return value_failure(undecodable + bytes.error().message);
    // The Base64 content is read leniently: invalid UTF-8 inside it is replaced, so a few damaged
    // bytes do not cost the whole lyric.
    std::string decoded = util::utf8_replacing(*bytes);
    if (util::is_blank(decoded))
        return value_failure("QQ Music returned empty lyric after decoding");
    return ok(std::move(decoded));
}

// --- LRC cleaning ---

std::vector<std::string> clean_lrc(std::string_view raw) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The comparison includes raw.size() so that the text after the last line break is handled
    // too. At the end of the text start becomes size + 1, which ends the loop, for empty input
    // after a single pass.
    while (start <= raw.size()) {
        std::size_t end = raw.find('\n', start);
        if (end == std::string_view::npos)
            end = raw.size();
        std::string piece = util::trim(raw.substr(start, end - start));
        start = end + 1;
        if (piece.empty())
            continue;
        // Every pattern needs its opening bracket: lines without one skip the matching.
        if (piece.front() == '[' && RE2::FullMatch(piece, tag_re()))
            continue;
        // "[00:12.00][00:15.50]<00:12.00> Hi <00:12.40>there" loses its four stamps, leaving " Hi
        // there", and the second trim gives "Hi there". A line made only of stamps becomes empty
        // and is dropped.
        bool changed = false;
        if (piece.find('[') != std::string::npos)
            changed |= RE2::GlobalReplace(&piece, time_re(), "") > 0;
        if (piece.find('<') != std::string::npos)
            changed |= RE2::GlobalReplace(&piece, word_re(), "") > 0;
        if (changed)
            piece = util::trim(piece);
        if (!piece.empty())
            lines.push_back(std::move(piece));
    }
    return lines;
}

// --- the clients ---

client::client(endpoints where, std::chrono::milliseconds timeout, std::size_t answer_limit)
    : where_(std::move(where)), timeout_(timeout), answer_limit_(answer_limit) {}

// The one place where the client touches the network. It reads the client's timeout and limit from
// members, so the client has to outlive the calls it has started.
boost::asio::awaitable<outcome<http::fetch_response>> client::send(const outgoing& request) {
    http::fetch_request r;
    r.url = request.full_url();
    r.headers = request.headers;
    r.idle_timeout = timeout_;
    r.body_limit = answer_limit_;
    auto response = co_await async::capture(http::get(std::move(r)));
    if (!response) {
        // The caller's own cancellation is no failure of the service.
        if (response.failure.cancelled())
            response.failure.rethrow();
        // Braced initialisers are evaluated from left to right, so the message is copied before
        // the failure it comes from is moved into the cause. The refused status below relies on
        // the same order.
        co_return failure{failure::kind::request, response.failure.what(),
                          std::move(response.failure)};
    }
    // A status outside 200-299 is the request's failure, its error the cause as for any other.
    if (auto refused = http::status_failure(*response.value, request.full_url()))
        co_return failure{failure::kind::request, refused->what(),
                          async::failure(std::make_exception_ptr(std::move(*refused)))};
    co_return ok(std::move(*response.value));
}

// Takes the request by value: the coroutine then owns it while it waits, and the reference handed
// to send stays valid.
boost::asio::awaitable<outcome<json>> client::fetch_json(outgoing request) {
    auto response = co_await send(request);
    if (!response)
        co_return response.error();
    co_return decode_json_answer(response->body);
}

namespace {

// The answer's reading, once the request has given one.
template <class T, class Read> outcome<T> then(const outcome<json>& answer, Read read) {
    // A failed request or an undecodable answer passes through unchanged. Callers name T
    // themselves, since it cannot be deduced from the JSON answer.
    if (!answer)
        return answer.error();
    return read(*answer);
}

} // namespace

boost::asio::awaitable<outcome<json>> client::search_lrclib(std::string query) {
    auto answer = co_await fetch_json(lrclib_search_request(where_, query));
    co_return then<json>(answer, [](const json& a) { return read_lrclib_search(a); });
}

boost::asio::awaitable<outcome<std::string>>
client::get_lrclib_lyric(std::string track_name, std::string artist_name,
                         std::optional<std::string> album_name,
                         std::optional<std::int64_t> duration) {
    auto answer = co_await fetch_json(
        lrclib_get_request(where_, track_name, artist_name, album_name, duration));
    // Unlike the other calls, this one replaces any failure to get an answer with a "song not
    // found" message of kind value. The original error survives only as the cause, which is empty
    // when the answer came but could not be decoded.
    if (!answer)
        co_return failure{failure::kind::value,
                          "LRCLIB: 未找到歌曲 " + track_name + " - " + artist_name,
                          std::move(answer.error().cause)};
    co_return read_lrclib_lyric(*answer, track_name, artist_name);
}

boost::asio::awaitable<outcome<json>> client::search_netease(std::string query, int limit) {
    auto answer = co_await fetch_json(netease_search_request(where_, query, limit));
    co_return then<json>(answer, [](const json& a) { return read_netease_search(a); });
}

// Takes the nid of a hit from read_netease_search.
boost::asio::awaitable<outcome<std::string>> client::fetch_netease_lyric(std::string nid) {
    auto answer = co_await fetch_json(netease_lyric_request(where_, nid));
    co_return then<std::string>(answer, [](const json& a) { return read_netease_lyric(a); });
}

boost::asio::awaitable<outcome<json>> client::search_qq_music(std::string query) {
    auto answer = co_await fetch_json(qq_search_request(where_, query));
    co_return then<json>(answer, [](const json& a) { return read_qq_search(a); });
}

boost::asio::awaitable<outcome<std::string>> client::fetch_lyric(std::string songmid) {
    // Uses send directly and not fetch_json, because the answer may be wrapped as JSONP, which is
    // not valid JSON until read_qq_lyric has cut it. The text is decoded by the declared character
    // set, or as UTF-8 when the header is absent.
    auto response = co_await send(qq_lyric_request(where_, songmid));
    if (!response)
        co_return response.error();
    co_return read_qq_lyric(
        decode_text_answer(response->body, response->header("Content-Type").value_or("")));
}

} // namespace qd::lyrics_search
