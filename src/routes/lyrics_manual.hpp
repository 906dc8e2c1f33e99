#pragma once
// The lyrics API: search and fetch in the three online lyric services, the lyric cache, and the
// manual lyrics with their actions. Every handler runs on the event loop, the cache's file work
// on the workers one call at a time; the service clients and the cache belong to this
// component, the manual driver is given to it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>
#include <lyrics_cache.hpp>
#include <lyrics_search.hpp>
#include <manual_lyrics.hpp>

namespace qd::routes::lyrics_manual {

struct options {
    lyrics_search::endpoints services = lyrics_search::endpoints::from_environment();
    std::chrono::milliseconds request_timeout = lyrics_search::REQUEST_TIMEOUT;
    std::size_t answer_limit = lyrics_search::ANSWER_LIMIT; // of each lyric service answer
    std::filesystem::path cache_dir = lyrics_cache::default_dir();
    lyrics_cache::limits cache_limits;
};

// The identifiers of one song, as a fetch request gives them (texts trimmed).
struct fetch_body {
    std::string songmid;
    std::string nid;
    std::string track_name;
    std::string artist_name;
    std::string album_name;
    std::int64_t duration = 0;
    std::string source; // the preferred provider's key
};

// One provider a fetch tries, with its lyric request bound to the song.
struct fetch_candidate {
    std::string key; // "qqmusic", "netease" or "lrclib"
    std::function<boost::asio::awaitable<lyrics_search::outcome<std::string>>(
        lyrics_search::client&)>
        fetch;
};

// The providers that can serve the song, the preferred one first, then the fixed order.
std::vector<fetch_candidate> fetch_candidates(const fetch_body& body);

class component : public app::component {
public:
    component(app::context ctx, manual_lyrics::driver& manual, options opts = {});
    void add_routes(http::router& r) override;

private:
    app::context ctx_;
    manual_lyrics::driver& manual_;
    lyrics_search::client services_;
    lyrics_cache::cache cache_;
    // The cache's calls take their turns here, so no two of them meet in its directory.
    boost::asio::strand<boost::asio::thread_pool::executor_type> cache_turns_;
};

} // namespace qd::routes::lyrics_manual
