#pragma once
// The service's components, in one list: the order of their lines is the order of the route
// groups; each component's start slot places it in start-up and shut-down.

#include <app/application.hpp>

namespace qd {

// Adds every component to `app`; the screen sources take their seats at the application's screen
// arbiter themselves. The host's values (version, project root, port) are set in app.host()
// before; the host component, last, finds the front-end.
void assemble(app::application& app);

} // namespace qd
