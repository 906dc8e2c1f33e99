/*
 * Builds the complete answer to a cross-origin preflight, and separately opens ordinary answers to
 * any origin, keeping no state.
 */
#include <http/cors.hpp>

namespace qd::http::cors {

std::optional<response> preflight(const request& req) {
    // An OPTIONS request missing either header is no preflight and yields nullopt.
    if (req.method != "OPTIONS" || !req.header("Origin") ||
        !req.header("Access-Control-Request-Method"))
        return std::nullopt;
    response res = response::text("OK", 200);
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    res.set_header("Access-Control-Max-Age", "600");
    // Echoing the requested names also admits Authorization, which a "*" would not cover.
    if (auto asked = req.header("Access-Control-Request-Headers"))
        res.set_header("Access-Control-Allow-Headers", *asked);
    return res;
}

void decorate(const request& req, response& res) {
    if (req.header("Origin"))
        res.set_header("Access-Control-Allow-Origin", "*");
}

} // namespace qd::http::cors
