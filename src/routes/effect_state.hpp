#pragma once
// GET and POST /api/effect-state: the page reports the effect it shows; each accepted report
// replaces the record and is published as "effect_state". Both run on the event loop.

#include "http/router.hpp"
// Files in this directory that include "effect_state.hpp" reach this header first; bring the
// holder along so that they see both.
#include "../effect_state.hpp"

namespace qd::routes::effect_state {

http::router router();

} // namespace qd::routes::effect_state
