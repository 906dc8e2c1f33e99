#pragma once
// GET and POST /api/effect-state: the page reports the effect it shows; each accepted report
// replaces the record and is published as "effect_state". Both run on the event loop.

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>

namespace qd::routes::effect_state {

// Its routes and the snapshot's "effect_state".
class component : public app::component {
public:
    explicit component(app::context ctx) : ctx_(ctx) {}
    void add_routes(http::router& r) override;
    void add_snapshot(app::snapshot& s) const override;

private:
    app::context ctx_;
};

} // namespace qd::routes::effect_state
