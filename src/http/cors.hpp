#pragma once
// The cross-origin layer: any origin, any method, any header, no credentials.

#include <optional>

#include <http/types.hpp>

namespace qd::http::cors {

// The answer to a preflight request, or nullopt when the request is not one.
std::optional<response> preflight(const request& req);
// Adds the allow-origin header to an answer for a request that carried an Origin.
void decorate(const request& req, response& res);

} // namespace qd::http::cors
