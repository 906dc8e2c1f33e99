#pragma once
// The three online lyric services (LRCLIB, NetEase Cloud Music, QQ Music) and the cleaning of
// LRC text into display lines. The requests are awaited on the event loop, one connection each;
// building a request and reading an answer are pure functions that any thread may call. What a
// service fails to give is handed back as a value (`outcome`), never thrown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <async.hpp>
#include <http/client.hpp>

namespace qd::lyrics_search {

using json = nlohmann::ordered_json;

// What a service gave instead of a usable answer; `message` is meant for the operator.
struct failure {
    enum class kind {
        // The service answered, but nothing usable came of it (no such song, an error code, an
        // unreadable body, an empty lyric).
        value,
        // An answer whose shape no rule expects (a song that is not an object, a name that is
        // not text): a failure of the service.
        shape,
        // The request itself failed (transport, time-out, status, an answer past the limit).
        request,
    };
    kind what = kind::value;
    std::string message;
    // The request's own failure (an http::fetch_error), for `request`, and for the value error
    // that LRCLIB's lookup makes of any failure.
    async::failure cause;

    bool value_error() const { return what == kind::value; }
};
template <class T> using outcome = boost::system::result<T, failure>;

inline constexpr std::string_view UA = "Mozilla/5.0";
inline constexpr std::string_view APP_UA = "Quelvane v0.1.0";
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10000};
// The most of an answer's decoded body a request keeps: twenty songs with their lyrics come to
// a few hundred KiB; past this the request fails like a broken transfer.
inline constexpr std::size_t ANSWER_LIMIT = 4 * 1024 * 1024;
inline constexpr std::string_view NETEASE_UA =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr std::string_view NETEASE_ACCEPT = "application/json, text/plain, */*";

// Where the services are; the defaults are their public API hosts.
struct endpoints {
    std::string lrclib_base = "https://lrclib.net/api"; // "/search" and "/get" go behind it
    std::string netease_origin = "https://music.163.com";
    std::string qqmusic_origin = "https://c.y.qq.com";
    std::string qqmusic_site = "https://y.qq.com"; // the Referer of the lyric request

    // The defaults, with QD_LRCLIB_BASE replacing the LRCLIB base whole and QD_NETEASE_BASE and
    // QD_QQMUSIC_BASE the scheme, host and port of those services.
    static endpoints from_environment();

    std::string netease_search_url() const { return netease_origin + "/api/search/get"; }
    std::string netease_lyric_url() const { return netease_origin + "/api/song/lyric"; }
    std::string qq_search_url() const { return qqmusic_origin + "/soso/fcgi-bin/client_search_cp"; }
    std::string qq_lyric_url() const {
        return qqmusic_origin + "/lyric/fcgi-bin/fcg_query_lyric_new.fcg";
    }
};

// One request as it goes out: the URL before its query, the query parameters in order and
// every header in order.
struct outgoing {
    std::string url;
    http::name_values params;
    http::name_values headers;
    std::string full_url() const { return http::with_query(url, params); }
};

// "User-Agent" UA with the given headers laid over it by exact name.
http::name_values json_request_headers(const http::name_values& given);

outgoing lrclib_search_request(const endpoints& where, std::string_view query);
outgoing lrclib_get_request(const endpoints& where, std::string_view track_name,
                            std::string_view artist_name,
                            const std::optional<std::string>& album_name = std::nullopt,
                            std::optional<std::int64_t> duration = std::nullopt);
outgoing netease_search_request(const endpoints& where, std::string_view query, int limit = 20);
outgoing netease_lyric_request(const endpoints& where, std::string_view nid);
outgoing qq_search_request(const endpoints& where, std::string_view query);
outgoing qq_lyric_request(const endpoints& where, std::string_view songmid);

// A JSON answer's bytes: UTF-8, UTF-16 or UTF-32 told apart by a byte-order mark or the zero
// bytes at the start (a declared character set is not consulted). A value failure with the
// decoder's description.
outcome<json> decode_json_answer(std::string_view body);
// A text answer in the character set its content type names, else UTF-8; every undecodable
// byte sequence becomes U+FFFD.
std::string decode_text_answer(std::string_view body, std::string_view content_type);
// Standard Base64 read leniently: ASCII outside the alphabet (line breaks) is skipped, input
// after the closing padding is ignored. A value failure for other characters, a bad length or
// bad padding.
outcome<std::string> decode_base64(std::string_view text);

// The hits of each service's search answer. An answer of the wrong kind is logged as a warning
// and gives an empty list; NetEase's error codes are value failures; songs of an unexpected
// shape are shape failures.
outcome<json> read_lrclib_search(const json& answer);
outcome<json> read_netease_search(const json& answer);
outcome<json> read_qq_search(const json& answer);
// The lyric text of each service's lyric answer, unchanged (time tags and surrounding blanks
// kept), or the value failure saying why there is none (a shape failure for a lyric of the
// wrong kind).
outcome<std::string> read_lrclib_lyric(const json& answer, std::string_view track_name,
                                       std::string_view artist_name);
outcome<std::string> read_netease_lyric(const json& answer);
outcome<std::string> read_qq_lyric(std::string_view text);

// The display lines of an LRC text, in the order of the text: metadata tag lines dropped, time
// and word-timing tags removed, blank lines dropped, each line trimmed.
std::vector<std::string> clean_lrc(std::string_view raw);

// The service clients. Each call makes one request with a connection of its own and retries
// nothing. A failure of any kind is the outcome's; only a cancellation of the caller is thrown.
class client {
public:
    explicit client(endpoints where = endpoints::from_environment(),
                    std::chrono::milliseconds timeout = REQUEST_TIMEOUT,
                    std::size_t answer_limit = ANSWER_LIMIT);

    boost::asio::awaitable<outcome<json>> search_lrclib(std::string query);
    // A failure of the lookup is a value failure here, whatever it was; a request's own failure
    // is its cause.
    boost::asio::awaitable<outcome<std::string>>
    get_lrclib_lyric(std::string track_name, std::string artist_name,
                     std::optional<std::string> album_name = std::nullopt,
                     std::optional<std::int64_t> duration = std::nullopt);
    boost::asio::awaitable<outcome<json>> search_netease(std::string query, int limit = 20);
    boost::asio::awaitable<outcome<std::string>> fetch_netease_lyric(std::string nid);
    boost::asio::awaitable<outcome<json>> search_qq_music(std::string query);
    boost::asio::awaitable<outcome<std::string>> fetch_lyric(std::string songmid);

    const endpoints& where() const { return where_; }

private:
    boost::asio::awaitable<outcome<json>> fetch_json(outgoing request);
    boost::asio::awaitable<outcome<http::fetch_response>> send(const outgoing& request);

    endpoints where_;
    std::chrono::milliseconds timeout_;
    std::size_t answer_limit_;
};

} // namespace qd::lyrics_search
