/*
 * Takes the page's effect reports and hands out the current record. A POST body is read into a
 * payload, three of its words are checked against fixed lists, and only then is the shared state
 * object updated, the result published on the bus and returned. A refused word therefore changes
 * nothing and publishes nothing. GET and the snapshot read the same state object.
 */
#include <routes/effect_state.hpp>

#include <algorithm>
#include <array>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <effect_state.hpp>
#include <events.hpp>
#include <http/model.hpp>

namespace qd::routes::effect_state {

namespace asio = boost::asio;
using json = http::json;

namespace {

const std::array<std::string, 2> VALID_FAMILIES = {"traditional", "veltra"};
const std::array<std::string, 2> VALID_SOURCES = {"auto", "manual"};
const std::array<std::string, 2> VALID_WORD_TIMINGS = {"exact", "estimated"};

template <std::size_t N>
bool one_of(const std::array<std::string, N>& words, const std::string& value) {
    return std::find(words.begin(), words.end(), value) != words.end();
}

// Lists the accepted words in the answer: a wrong source gives status 400 with "source 必须是
// auto/manual".
template <std::size_t N>
[[noreturn]] void refuse(const std::string& field, const std::array<std::string, N>& words) {
    std::string detail = field + " 必须是 ";
    for (std::size_t i = 0; i < N; ++i)
        detail += (i ? "/" : "") + words[i];
    throw http::http_error{400, detail};
}

asio::awaitable<http::response> get_effect_state(app::context ctx) {
    co_return http::response::json_body(ctx.effect_state.get_state());
}

asio::awaitable<http::response> post_effect_state(app::context ctx, http::request req) {
    http::model_reader body(req);
    // Only the family has no default here: a body with just "family" set to "veltra" gets source
    // "auto", active true and empty text elsewhere.
    json payload = json::object();
    payload["song"] = body.opt_string("song", "");
    payload["family"] = body.req_string("family");
    payload["variant"] = body.opt_string("variant", "");
    payload["source"] = body.opt_string("source", "auto");
    payload["fallback_reason"] = body.opt_string("fallback_reason", "");
    payload["mood"] = body.opt_string("mood", "");
    payload["active"] = body.opt_bool("active", true);
    payload["word_timing"] = body.opt_string("word_timing", "");
    body.finish();

    if (!one_of(VALID_FAMILIES, payload["family"].get<std::string>()))
        refuse("family", VALID_FAMILIES);
    if (!one_of(VALID_SOURCES, payload["source"].get<std::string>()))
        refuse("source", VALID_SOURCES);
    // Unlike family and source, the word timing may be empty, which is also its default. The
    // reference points into payload, so payload must not change while it is in use.
    const auto& timing = payload["word_timing"].get_ref<const std::string&>();
    if (!timing.empty() && !one_of(VALID_WORD_TIMINGS, timing))
        refuse("word_timing", VALID_WORD_TIMINGS);

    // What update returns is published and answered, not the payload. The event takes a copy,
    // since the answer below moves the state away.
    json state = ctx.effect_state.update(payload);
    json event = events::make(events::kind::effect_state);
    event["state"] = state;
    ctx.bus.publish(std::move(event));

    json answer = json::object();
    answer["ok"] = true;
    answer["state"] = std::move(state);
    co_return http::response::json_body(answer);
}

} // namespace

void component::add_routes(http::router& r) {
    // The handlers capture a copy of the context rather than the component itself.
    auto ctx = ctx_;
    r.add_async("GET", "/api/effect-state", [ctx](http::request) { return get_effect_state(ctx); });
    r.add_async("POST", "/api/effect-state",
                [ctx](http::request req) { return post_effect_state(ctx, std::move(req)); });
}

void component::add_snapshot(app::snapshot& s) const {
    s.set("effect_state", ctx_.effect_state.get_state());
}

} // namespace qd::routes::effect_state
