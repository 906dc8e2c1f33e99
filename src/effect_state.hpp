#pragma once
// The visual effect the display page last reported: one record under a re-entrant lock, safe
// from any thread (its callers run on the event loop). Never saved.

#include <nlohmann/json.hpp>

namespace qd::effect_state {

using json = nlohmann::ordered_json;

// Replaces the whole record by the payload; returns a copy of the new record.
json update(const json& payload);
// A copy of the record; the empty object before the first report.
json get_state();

} // namespace qd::effect_state
