#include <routes/config.hpp>

#include <optional>

#include <async.hpp>
#include <config.hpp>
#include <events.hpp>
#include <http/model.hpp>
#include <util/values.hpp>

namespace qd::routes::config {

namespace store = qd::config;

namespace detail {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_colour(const json& value) {
    if (!value.is_string())
        return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != 7 || s[0] != '#')
        return false;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (!is_hex_digit(s[i]))
            return false;
    return true;
}

[[noreturn]] void refuse(const std::string& path, const std::string& suffix) {
    throw http::http_error{400, path + suffix};
}

} // namespace

void validate_against_schema(const std::string& path, const json& value, const json& field) {
    const auto type_it = field.find("type");
    if (type_it == field.end() || !type_it->is_string())
        return;
    const auto& type = type_it->get_ref<const std::string&>();
    if (type == "bool") {
        if (!value.is_boolean())
            refuse(path, ": expected a boolean");
    } else if (type == "number") {
        if (!value.is_number())
            refuse(path, ": expected a number");
        if (const auto min = field.find("min");
            min != field.end() && util::compare_numbers(value, *min) < 0)
            refuse(path, ": must be >= " + util::repr(*min));
        if (const auto max = field.find("max");
            max != field.end() && util::compare_numbers(value, *max) > 0)
            refuse(path, ": must be <= " + util::repr(*max));
    } else if (type == "enum") {
        const auto choices = field.find("choices");
        const json list = choices != field.end() ? *choices : json::array();
        for (const auto& c : list)
            if (c == value)
                return;
        refuse(path, ": must be one of " + util::repr(list));
    } else if (type == "color") {
        if (!is_colour(value))
            refuse(path, ": expected #rrggbb");
    } else if (type == "path" || type == "string") {
        if (!value.is_string())
            refuse(path, ": expected a string");
        const auto required = field.find("required");
        if (required != field.end() && *required == true &&
            util::trim(value.get_ref<const std::string&>()).empty())
            refuse(path, ": must not be empty");
    }
}

json upstream_url_of(const json& doc) {
    // A "websocket" value that is not an object names no URL; the update holding it has been
    // saved already, so it must not turn into an error answer here.
    if (!doc.is_object())
        return "";
    const auto ws = doc.find("websocket");
    if (ws == doc.end() || !ws->is_object())
        return "";
    const auto url = ws->find("upstream_url");
    if (url == ws->end() || !util::is_set(*url))
        return "";
    return *url;
}

void retarget_if_upstream_changed(events::bus& bus, const json& before, const json& after) {
    json old_url = upstream_url_of(before);
    json new_url = upstream_url_of(after);
    if (old_url == new_url)
        return;
    json event = events::make(events::kind::upstream_retarget);
    event["url"] = std::move(new_url);
    event["reason"] = "manual";
    bus.publish(std::move(event));
}

json without_secret(json doc) {
    if (doc.is_object()) {
        const auto remote = doc.find("remote");
        if (remote != doc.end() && remote->is_object())
            remote->erase("secret");
    }
    return doc;
}

json echo_without_secret(const std::string& path, json value) {
    if (path == "remote" && value.is_object())
        value.erase("secret");
    else if (path == "remote.secret" || path.rfind("remote.secret.", 0) == 0)
        value = nullptr;
    return value;
}

} // namespace detail

namespace {

// The relay that issued the stored pair (remote.pair_base) is the service's own record: its
// secret goes to that relay alone. nullopt when none is stored.
std::optional<json> pair_issuer(const json& doc) {
    const auto remote = doc.find("remote");
    if (remote == doc.end() || !remote->is_object())
        return std::nullopt;
    const auto issuer = remote->find("pair_base");
    return issuer == remote->end() ? std::nullopt : std::optional<json>(*issuer);
}

// A page's edit of the document, whatever path or section it names, leaves the pair's issuer as
// stored (absent stays absent); with the "remote" section replaced by a value that is not an
// object, the pair is gone with it. A document the store will not write is the body's fault:
// refused like a body that does not fit its model, naming the field that made it so.
template <class Edit>
store::store::change page_update(const app::context& ctx, const char* field, Edit&& edit) {
    auto changed = ctx.config.checked_update([&](json& doc) {
        const std::optional<json> issuer = pair_issuer(doc);
        edit(doc);
        const auto remote = doc.find("remote");
        if (remote == doc.end() || !remote->is_object())
            return;
        if (issuer)
            (*remote)["pair_base"] = *issuer;
        else
            remote->erase("pair_base");
    });
    if (!changed)
        throw http::http_error{
            422, json::array({json{{"loc", json::array({"body", field})},
                                   {"msg", "Configuration not stored: " + changed.error().reason},
                                   {"type", "value_error"}}})};
    return std::move(*changed);
}

http::response load_config(store::store& st) {
    return http::response::json_body(detail::without_secret(st.load()));
}

http::response put_config(const app::context& ctx, const http::request& req) {
    http::model_reader body(req);
    json data = body.req_object("data");
    body.finish();
    auto change = page_update(ctx, "data", [&](json& doc) { doc = store::deep_merge(doc, data); });
    detail::retarget_if_upstream_changed(ctx.bus, change.before, change.after);
    return http::response::json_body(detail::without_secret(std::move(change.after)));
}

http::response set_config_path(const app::context& ctx, const http::request& req) {
    const std::string path = req.param("path");
    http::model_reader body(req);
    json value = body.req_any("value");
    body.finish();

    const json& schema = store::config_schema();
    if (const auto field = schema.find(path); field != schema.end())
        detail::validate_against_schema(path, value, *field);

    auto change = page_update(ctx, "value", [&](json& doc) {
        json stored = value;
        // A page never sees the secret, so a "remote" section it sends back lacks it: keep it.
        if (path == "remote" && stored.is_object() && !stored.contains("secret")) {
            const auto remote = doc.find("remote");
            if (remote != doc.end() && remote->is_object() && remote->contains("secret"))
                stored["secret"] = remote->at("secret");
        }
        store::set_in(doc, path, std::move(stored));
    });
    json after = std::move(change.after);
    detail::retarget_if_upstream_changed(ctx.bus, change.before, after);
    json answer = json::object();
    answer["path"] = path;
    answer["value"] = detail::echo_without_secret(path, std::move(value));
    answer["config"] = detail::without_secret(std::move(after));
    return http::response::json_body(answer);
}

} // namespace

boost::asio::awaitable<http::response> component::get_config() {
    if (auto cached = ctx_.config.peek()) {
        if (cached->generation != shown_generation_) {
            shown_text_ = http::dump_json(detail::without_secret(*cached->doc));
            shown_generation_ = cached->generation;
        }
        co_return http::response::text(shown_text_, 200, "application/json");
    }
    co_return co_await async::run_on_worker(ctx_.workers,
                                            [&st = ctx_.config] { return load_config(st); });
}

void component::add_routes(http::router& r) {
    auto ctx = ctx_;
    r.add_async("GET", "/api/config", [this](http::request) { return get_config(); });
    r.add_plain("PUT", "/api/config", [ctx](http::request& req) { return put_config(ctx, req); });
    // The schema is fixed at start: answered on the loop.
    r.add_plain("GET", "/api/config/schema",
                [](http::request&) { return http::response::json_body(store::config_schema()); },
                {.on_loop = true});
    r.add_plain("POST", "/api/config/{path:path}",
                [ctx](http::request& req) { return set_config_path(ctx, req); });
}

} // namespace qd::routes::config
