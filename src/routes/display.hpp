#pragma once
// Display control: screen modes through the display tool. The component's start applies the
// configured screen mode.

#include "app/component.hpp"
#include "app/context.hpp"

namespace qd::routes::display {

class component : public app::component {
public:
    explicit component(app::context ctx);

    // Applies the configured screen mode at start-up; this build changes nothing.
    void apply_configured();

    app::start_slot slot() const override { return app::start_slot::display; }
    void on_start() override { apply_configured(); }

private:
    app::context ctx_;
};

} // namespace qd::routes::display
