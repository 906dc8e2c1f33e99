/*
 * Serves lyrics requests as coroutines of three sorts: finding lyrics online, keeping them in a
 * cache, and driving the manual lyrics. Search and fetch walk an ordered list of providers and
 * stop at the first one that delivers; fetch gets its list from fetch_candidates, which drops
 * providers the request has no identifiers for. Cache handlers hand their file work to one shared
 * strand and wait for the result. Manual handlers call the driver directly and turn its state or
 * refusal into a response. Requests are refused by throwing http_error, and component::add_routes
 * binds the handlers to the component's members by pointer.
 */
#include <routes/lyrics_manual.hpp>

#include <array>
#include <exception>
#include <limits>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <async.hpp>
#include <http/model.hpp>
#include <log.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::routes::lyrics_manual {

namespace asio = boost::asio;
using json = http::json;

namespace {

// The logger is looked up on the first call and kept, so nothing depends on the order in which
// static objects are set up.
const log::logger_ptr& logger() {
    static const auto l = log::get("qd.lyrics_manual");
    return l;
}

// --- request bodies: the list fields beside what model_reader reads, in its error form ---

class body_checks {
public:
    // The list readers record what is wrong and still return a value, so a handler reads all its
    // fields first and may rely on them only once finish() has returned.
    explicit body_checks(const http::request& req) : reader_(req) {}
    http::model_reader& reader() { return reader_; }

    // Entries that are not strings are reported and left out, so the result can be shorter than
    // the list sent: ["a", 5, "b"] gives two strings and an error at body, name, 1. A body that is
    // no object yields an empty list with no error recorded here.
    std::vector<std::string> strings(const std::string& name) {
        std::vector<std::string> out;
        const json* v = field(name);
        if (!reader_.body().is_object())
            return out;
        if (!v) {
            error({"body", name}, "Field required", "missing");
            return out;
        }
        if (!v->is_array()) {
            error({"body", name}, "Input should be a valid list", "list_type");
            return out;
        }
        for (std::size_t i = 0; i < v->size(); ++i) {
            if ((*v)[i].is_string())
                out.push_back((*v)[i].get<std::string>());
            else
                error({"body", name, i}, "Input should be a valid string", "string_type");
        }
        return out;
    }

    // For an optional list: absent and null both come back as null with no error. A list with
    // entries that are no objects is returned whole with one error for each such entry, which
    // finish() then turns into a refusal.
    json objects_or_null(const std::string& name) {
        const json* v = field(name);
        if (!v || v->is_null())
            return nullptr;
        if (!v->is_array()) {
            error({"body", name}, "Input should be a valid list", "list_type");
            return nullptr;
        }
        for (std::size_t i = 0; i < v->size(); ++i)
            if (!(*v)[i].is_object())
                error({"body", name, i}, "Input should be a valid dictionary", "dict_type");
        return *v;
    }

    // Catches the reader's own refusal so that its errors and those of the list fields go out
    // together, the reader's first. Without the catch, a body with a bad title and bad lines would
    // be told only about the title.
    void finish() {
        json errors = json::array();
        try {
            reader_.finish();
        } catch (const http::http_error& e) {
            errors = e.detail;
        }
        for (auto& e : extra_)
            errors.push_back(std::move(e));
        if (!errors.empty())
            throw http::http_error{422, std::move(errors)};
    }

private:
    // The pointer leads into the body held by reader_, so it is good only as long as this object
    // lives. Null means an absent field or a body that is no object; a field sent as null gives a
    // pointer to a null value.
    const json* field(const std::string& name) const {
        const json& b = reader_.body();
        if (!b.is_object())
            return nullptr;
        auto it = b.find(name);
        return it == b.end() ? nullptr : &*it;
    }
    void error(json loc, const char* msg, const char* type) {
        extra_.push_back(json{{"loc", std::move(loc)}, {"msg", msg}, {"type", type}});
    }

    http::model_reader reader_;
    std::vector<json> extra_;
};

// An unknown mood is not an error: it is replaced by the default.
std::string mood_or_default(const std::string& mood) {
    return manual_lyrics::is_valid_mood(mood) ? mood : std::string(manual_lyrics::DEFAULT_MOOD);
}

// --- search and fetch ---

using hits = asio::awaitable<lyrics_search::outcome<json>>;

// These three wrappers give the client's searches one signature, so that SEARCH_ORDER can hold
// them as plain function pointers.
hits search_qq(lyrics_search::client& c, std::string q) {
    return c.search_qq_music(std::move(q));
}
hits search_netease(lyrics_search::client& c, std::string q) {
    return c.search_netease(std::move(q), 20);
}
hits search_lrclib(lyrics_search::client& c, std::string q) {
    return c.search_lrclib(std::move(q));
}

struct search_provider {
    const char* name;
    hits (*search)(lyrics_search::client&, std::string);
};
// The order here is the order of the attempts, and its size is also the number of failures that
// search_lyrics takes as a total failure.
constexpr std::array<search_provider, 3> SEARCH_ORDER = {
    search_provider{"QQ Music", &search_qq},
    search_provider{"NetEase", &search_netease},
    search_provider{"LRCLIB", &search_lrclib},
};

// Asks one provider at a time and answers with the first non-empty list; results of different
// providers are never merged.
asio::awaitable<http::response> search_lyrics(lyrics_search::client& services, http::request req) {
    http::model_reader body(req);
    const std::string query = util::trim(body.req_string("query"));
    body.finish();
    if (query.empty())
        throw http::http_error{400, "搜索关键词不能为空"};

    std::vector<std::string> errors;
    for (const auto& p : SEARCH_ORDER) {
        auto found = co_await p.search(services, query);
        // A failed provider does not end the search. Its message is kept under its name for the
        // case that the others fail too.
        if (!found) {
            const std::string& error = found.error().message;
            logger()->warn("{} search failed for '{}': {}, falling back", p.name, query, error);
            errors.push_back(std::string(p.name) + ": " + error);
            continue;
        }
        logger()->info("{} search returned {} results for '{}'", p.name, found->size(), query);
        if (!found->empty()) {
            json answer = json::object();
            // The count has to be read before the list is moved out on the next line.
            answer["totalnum"] = found->size();
            answer["list"] = std::move(*found);
            co_return http::response::json_body(answer);
        }
        logger()->info("{} returned 0 results, falling back", p.name);
    }
    // Only providers that failed are counted here, not those that found nothing. Three failures
    // give 502, while two failures and one empty result give the normal empty answer below.
    if (errors.size() == SEARCH_ORDER.size()) {
        std::string detail = "搜索失败：";
        for (std::size_t i = 0; i < errors.size(); ++i)
            detail += (i ? "; " : "") + errors[i];
        throw http::http_error{502, detail};
    }
    co_return http::response::json_body(json{{"totalnum", 0}, {"list", json::array()}});
}

asio::awaitable<http::response> fetch_lyric(lyrics_search::client& services, http::request req) {
    http::model_reader reader(req);
    fetch_body body;
    body.songmid = util::trim(reader.opt_string("songmid", ""));
    body.nid = util::trim(reader.opt_string("nid", ""));
    body.track_name = util::trim(reader.opt_string("track_name", ""));
    body.artist_name = util::trim(reader.opt_string("artist_name", ""));
    body.album_name = util::trim(reader.opt_string("album_name", ""));
    // A duration of 0 stands for "not given"; fetch_candidates then leaves it out of the LRCLIB
    // request.
    body.duration = reader.opt_int("duration", 0);
    body.source = util::trim(reader.opt_string("source", ""));
    reader.finish();

    // Empty when no provider has what it needs, for instance when there is a track name but no
    // artist and neither id.
    const auto candidates = fetch_candidates(body);
    if (candidates.empty())
        throw http::http_error{400, "没有可用的 songmid / nid / 歌曲信息"};

    std::optional<std::string> lyric;
    std::string source;
    // Only the last failure decides the status: a value error from the first candidate followed by
    // another kind of failure from the second ends in 502, the reverse order in 422.
    bool last_was_value_error = false;
    std::string last_error;
    for (const auto& c : candidates) {
        // The candidates vector stays in this coroutine's frame, so the identifiers captured in
        // the fetch function outlive the request they were made for.
        auto text = co_await c.fetch(services);
        if (text) {
            lyric = std::move(*text);
            source = c.key;
            // Compares addresses to tell whether this is the first candidate, which works only
            // because the loop variable is a reference into the vector.
            if (&c != &candidates.front())
                logger()->info("{} fetch succeeded as fallback", c.key);
            break;
        }
        logger()->warn("{} lyric fetch failed: {}", c.key, text.error().message);
        // The error is examined and logged before its message is moved out below.
        last_was_value_error = text.error().value_error();
        last_error = std::move(text.error().message);
    }
    if (!lyric) {
        if (last_was_value_error)
            throw http::http_error{422, last_error};
        throw http::http_error{502, "获取歌词失败：" + last_error};
    }
    // The cleaned lines are checked after the provider loop has ended, so a lyric that cleans to
    // nothing is answered with 422 and no further provider is tried. The answer carries both the
    // text as fetched and the cleaned lines.
    const auto lines = lyrics_search::clean_lrc(*lyric);
    if (lines.empty())
        throw http::http_error{422, "歌词清洗后为空（该歌曲可能没有 LRC 歌词或仅有时间戳）"};
    json answer = json::object();
    answer["lyric"] = *lyric;
    answer["lines"] = lines;
    answer["source"] = source;
    // The ids are echoed as the request gave them, whichever provider the lyric came from.
    if (!body.songmid.empty())
        answer["songmid"] = body.songmid;
    if (!body.nid.empty())
        answer["nid"] = body.nid;
    co_return http::response::json_body(answer);
}

// --- the lyric cache ---

std::string missing_item(const std::string& item_id) {
    return "缓存歌词不存在：" + item_id;
}

// The cache's files are read and written on the workers, one call at a time.
using cache_turns = asio::strand<asio::thread_pool::executor_type>;

// The job runs on a worker through the strand while this coroutine is suspended, so the event loop
// is not held up by file work.
asio::awaitable<http::response> list_cache(lyrics_cache::cache& cache, cache_turns& turns) {
    auto job = [&cache] { return cache.list_items(); };
    json items = co_await async::run_on_worker(turns, job);
    co_return http::response::json_body(json{{"items", std::move(items)}});
}

asio::awaitable<http::response> get_cache(lyrics_cache::cache& cache, cache_turns& turns,
                                          http::request req) {
    const std::string id = req.param("item_id");
    // The job refers to the id in this coroutine's frame, which therefore has to stay in place
    // until the job has run.
    auto job = [&cache, &id] { return cache.get_item(id); };
    auto item = co_await async::run_on_worker(turns, job);
    if (!item)
        throw http::http_error{404, missing_item(id)};
    co_return http::response::json_body(*item);
}

// The order of the checks sets the answer: errors of form come first, from finish(), then a blank
// title, missing lines and a count that does not match, each with 400. Nothing reaches the cache
// before all have passed.
asio::awaitable<http::response> save_cache(lyrics_cache::cache& cache, cache_turns& turns,
                                           http::request req) {
    body_checks body(req);
    const std::string title = body.reader().req_string("title");
    const std::string artist = body.reader().opt_string("artist", "");
    const auto lines = body.strings("lines");
    const std::string mood =
        body.reader().opt_string("mood", std::string(manual_lyrics::DEFAULT_MOOD));
    const json timed = body.objects_or_null("timed");
    body.finish();

    // The title is judged after trimming, so one of spaces only is refused. Lines are only
    // counted: a list holding one empty string passes.
    const std::string clean_title = util::trim(title);
    if (clean_title.empty())
        throw http::http_error{400, "歌曲名不能为空"};
    if (lines.empty())
        throw http::http_error{400, "歌词不能为空"};
    // Each line needs its own timed entry when timed is given: 3 lines with 2 entries are refused,
    // and so is an empty timed list. Null skips the check.
    if (!timed.is_null() && timed.size() != lines.size())
        throw http::http_error{400, "timed 与 lines 数量不一致"};
    const std::string clean_artist = util::trim(artist);
    const std::string clean_mood = mood_or_default(mood);
    auto job = [&] {
        return cache.save_item(clean_title, clean_artist, json(lines), clean_mood, timed);
    };
    lyrics_cache::save_result saved = co_await async::run_on_worker(turns, job);
    if (!saved) {
        // The operator's to free, like a full disk, and answered the same way.
        logger()->warn("lyric cache save refused: {}", saved.error().text);
        throw http::http_error{507, http::NO_SPACE};
    }
    co_return http::response::json_body(*saved);
}

asio::awaitable<http::response> delete_cache(lyrics_cache::cache& cache, cache_turns& turns,
                                             http::request req) {
    const std::string id = req.param("item_id");
    auto job = [&cache, &id] { return cache.delete_item(id); };
    // A false result from the cache is taken as "no such item" and answered with 404.
    if (!co_await async::run_on_worker(turns, job))
        throw http::http_error{404, missing_item(id)};
    co_return http::response::json_body(json{{"ok", true}});
}

// --- manual lyrics ---

using manual_action = json (manual_lyrics::driver::*)();

// The driver's answer: its state, or its refusal as the status it stands for.
http::response manual_answer(manual_lyrics::result r) {
    // A text that is too large is answered in the list form of a body error, pointing at body,
    // lines, so clients can treat it like the errors of body_checks. Other refusals are 400 with
    // plain text.
    if (r)
        return http::response::json_body(*r);
    const manual_lyrics::refusal& why = r.error();
    if (why.what == manual_lyrics::refusal::kind::too_large)
        throw http::http_error{422, json::array({json{{"loc", json::array({"body", "lines"})},
                                                      {"msg", why.text},
                                                      {"type", "too_long"}}})};
    throw http::http_error{400, why.text};
}

asio::awaitable<http::response> manual_state(manual_lyrics::driver& manual) {
    co_return http::response::json_body(manual.get_state());
}

// Serves the driver methods that return a state and have no way to refuse; play and start return a
// result and go through manual_answer instead.
asio::awaitable<http::response> manual_do(manual_lyrics::driver& manual, manual_action action) {
    co_return http::response::json_body((manual.*action)());
}

asio::awaitable<http::response> manual_play(manual_lyrics::driver& manual) {
    co_return manual_answer(manual.play());
}

// The lines are checked for emptiness before they are moved into the driver, and the mood falls
// back to the default as it does when saving to the cache.
asio::awaitable<http::response> manual_start(manual_lyrics::driver& manual, http::request req) {
    body_checks body(req);
    auto lines = body.strings("lines");
    const std::string mood =
        body.reader().opt_string("mood", std::string(manual_lyrics::DEFAULT_MOOD));
    const std::string title = body.reader().opt_string("title", "");
    const std::string artist = body.reader().opt_string("artist", "");
    const std::string mode = body.reader().opt_string("mode", "manual");
    const json timed = body.objects_or_null("timed");
    body.finish();

    if (lines.empty())
        throw http::http_error{400, "歌词不能为空"};
    co_return manual_answer(manual.start(std::move(lines), mood_or_default(mood), util::trim(title),
                                         util::trim(artist), mode, timed));
}

asio::awaitable<http::response> manual_goto(manual_lyrics::driver& manual, http::request req) {
    http::model_reader body(req);
    body.finish();
    const json& b = body.body();
    json index = b.contains("index") ? b["index"] : json(0);
    // An integer past the 64-bit range came out of the parse as a float; only the text still
    // tells it from 2.0 or 2e0.
    if (index.is_number_float()) {
        // Parses the raw request text a second time, and only for floats, so the usual integer
        // index costs one parse. If the member is not found, the float stays as it is.
        const json exact = util::parse_json_exact(req.body);
        if (const json* v = util::member(exact, "index"))
            index = *v;
    }
    const auto i = util::integer_clamped(index);
    if (!i)
        throw http::http_error{400, "index 必须是整数"};
    co_return http::response::json_body(manual.goto_line(*i));
}

} // namespace

// With songmid and nid set and no source, the result is netease, then qqmusic. With source
// "lrclib" but only a songmid, it is qqmusic alone: a preference moves a provider to the front but
// does not make it usable.
std::vector<fetch_candidate> fetch_candidates(const fetch_body& body) {
    const bool has_qq = !body.songmid.empty();
    const bool has_netease = !body.nid.empty();
    const bool has_lrclib = !body.track_name.empty() && !body.artist_name.empty();

    std::string preferred;
    // A source other than these three keys is ignored, and the choice falls to the identifiers
    // present: nid before songmid, and LRCLIB when both are missing.
    if (body.source == "qqmusic" || body.source == "netease" || body.source == "lrclib")
        preferred = body.source;
    else
        preferred = has_netease ? "netease" : has_qq ? "qqmusic" : "lrclib";

    std::vector<std::string> order{preferred};
    // The preferred key is skipped here because it already leads the list; otherwise it would be
    // tried twice. The comparison is by content, since preferred is a std::string.
    for (const char* key : {"qqmusic", "netease", "lrclib"})
        if (key != preferred)
            order.emplace_back(key);

    std::vector<fetch_candidate> out;
    for (const auto& key : order) {
        // The functions capture copies of the identifiers, so a candidate stays valid after the
        // body it was built from is gone.
        if (key == "qqmusic" && has_qq)
            out.push_back({key, [mid = body.songmid](lyrics_search::client& c) {
                               return c.fetch_lyric(mid);
                           }});
        else if (key == "netease" && has_netease)
            out.push_back({key, [nid = body.nid](lyrics_search::client& c) {
                               return c.fetch_netease_lyric(nid);
                           }});
        else if (key == "lrclib" && has_lrclib) {
            // An empty album and a duration of 0 become nullopt, so the client can tell a value
            // that was not given from a real one.
            std::optional<std::string> album;
            if (!body.album_name.empty())
                album = body.album_name;
            std::optional<std::int64_t> duration;
            if (body.duration != 0)
                duration = body.duration;
            out.push_back({key, [track = body.track_name, artist = body.artist_name, album,
                                 duration](lyrics_search::client& c) {
                               return c.get_lrclib_lyric(track, artist, album, duration);
                           }});
        }
    }
    return out;
}

// The driver is kept by reference and must outlive this component. The strand is made on the
// worker pool, so cache jobs run on worker threads but never two at once.
component::component(app::context ctx, manual_lyrics::driver& manual, options opts)
    : ctx_(ctx), manual_(manual),
      services_(std::move(opts.services), opts.request_timeout, opts.answer_limit),
      cache_(std::move(opts.cache_dir), opts.cache_limits),
      cache_turns_(asio::make_strand(ctx.workers.get_executor())) {}

// The handlers hold plain pointers to members, so the component must stay at its address for as
// long as the router can call them. The lambdas are no coroutines themselves: they pass the
// pointers on as arguments, so a suspended handler does not depend on its lambda's captures.
void component::add_routes(http::router& r) {
    auto* services = &services_;
    auto* cache = &cache_;
    auto* turns = &cache_turns_;
    auto* manual = &manual_;
    r.add_async("POST", "/api/lyrics/search",
                [services](http::request req) { return search_lyrics(*services, std::move(req)); });
    r.add_async("POST", "/api/lyrics/fetch",
                [services](http::request req) { return fetch_lyric(*services, std::move(req)); });
    r.add_async("GET", "/api/lyrics/cache",
                [cache, turns](http::request) { return list_cache(*cache, *turns); });
    r.add_async("GET", "/api/lyrics/cache/{item_id}", [cache, turns](http::request req) {
        return get_cache(*cache, *turns, std::move(req));
    });
    r.add_async("POST", "/api/lyrics/cache", [cache, turns](http::request req) {
        return save_cache(*cache, *turns, std::move(req));
    });
    r.add_async("DELETE", "/api/lyrics/cache/{item_id}", [cache, turns](http::request req) {
        return delete_cache(*cache, *turns, std::move(req));
    });
    r.add_async("GET", "/api/manual-lyrics",
                [manual](http::request) { return manual_state(*manual); });
    r.add_async("POST", "/api/manual-lyrics/start",
                [manual](http::request req) { return manual_start(*manual, std::move(req)); });
    r.add_async("POST", "/api/manual-lyrics/play",
                [manual](http::request) { return manual_play(*manual); });
    // The table is gone when this function returns, so each handler takes its own copy of the
    // member pointer.
    const std::pair<const char*, manual_action> actions[] = {
        {"/api/manual-lyrics/pause", &manual_lyrics::driver::pause},
        {"/api/manual-lyrics/next", &manual_lyrics::driver::next_line},
        {"/api/manual-lyrics/prev", &manual_lyrics::driver::prev_line},
    };
    for (const auto& [path, action] : actions)
        r.add_async("POST", path, [manual, action = action](http::request) {
            return manual_do(*manual, action);
        });
    r.add_async("POST", "/api/manual-lyrics/goto",
                [manual](http::request req) { return manual_goto(*manual, std::move(req)); });
    r.add_async("POST", "/api/manual-lyrics/stop", [manual](http::request) {
        return manual_do(*manual, &manual_lyrics::driver::stop);
    });
}

} // namespace qd::routes::lyrics_manual
