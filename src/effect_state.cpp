#include "effect_state.hpp"

#include <mutex>

namespace qd::effect_state {

namespace {

struct holder {
    std::recursive_mutex lock;
    json state = json::object();
};

holder& the_holder() {
    static holder h;
    return h;
}

} // namespace

json update(const json& payload) {
    auto& h = the_holder();
    {
        std::lock_guard lk(h.lock);
        h.state = json::object();
        for (const auto& [k, v] : payload.items())
            h.state[k] = v;
    }
    return get_state();
}

json get_state() {
    auto& h = the_holder();
    std::lock_guard lk(h.lock);
    return h.state;
}

} // namespace qd::effect_state
