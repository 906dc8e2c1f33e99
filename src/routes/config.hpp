#pragma once
// The configuration HTTP API: read the document (never with the relay secret), merge an update
// over it, set one value by dotted path after its schema test, serve the schema. It keeps only
// the text of its last answer.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>

namespace qd::routes::config {

using json = nlohmann::ordered_json;

// "/api/config", "/api/config/schema", "/api/config/{path:path}". A read of the document is
// answered on the loop while the store's last read of the file still holds (its text made once
// per document); every other request runs on a worker: it reads the file once and writes it at
// most once, and its events leave after the store's lock is released.
class component : public app::component {
public:
    explicit component(app::context ctx) : ctx_(ctx) {}
    void add_routes(http::router& r) override;

private:
    boost::asio::awaitable<http::response> get_config();

    app::context ctx_;
    // The answer last made from a cached document, and that document's generation. Loop only.
    std::uint64_t shown_generation_ = 0;
    std::string shown_text_;
};

namespace detail {
// Throws http_error 400 with the schema detail when the value does not fit the field.
void validate_against_schema(const std::string& path, const json& value, const json& field);
// websocket.upstream_url of a document; "" when unset or when "websocket" is no object.
json upstream_url_of(const json& doc);
// Publishes "upstream_retarget" when the manual upstream URL differs between the two.
void retarget_if_upstream_changed(events::bus& bus, const json& before, const json& after);
// A copy without remote.secret.
json without_secret(json doc);
// The value a single-value update echoes: the secret it set is not repeated (null in its place).
json echo_without_secret(const std::string& path, json value);
} // namespace detail

} // namespace qd::routes::config
