#pragma once
// The visual effect the display page last reported: one record, owned by the event loop (its
// handlers and the monitor's snapshot run there). Never saved. One holder per application.

#include <nlohmann/json.hpp>

namespace qd::effect_state {

using json = nlohmann::ordered_json;

class holder {
public:
    // Replaces the whole record by the payload; returns a copy of the new record.
    json update(const json& payload);
    // A copy of the record; the empty object before the first report.
    json get_state() const;

private:
    json state_ = json::object();
};

} // namespace qd::effect_state
