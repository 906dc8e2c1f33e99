/*
 * Rebuilds the record as an object on each update; an array payload [5] becomes {"0": 5}.
 */
#include <effect_state.hpp>

namespace qd::effect_state {

json holder::update(const json& payload) {
    state_ = json::object();
    for (const auto& [k, v] : payload.items())
        state_[k] = v;
    return get_state();
}

json holder::get_state() const {
    return state_;
}

} // namespace qd::effect_state
