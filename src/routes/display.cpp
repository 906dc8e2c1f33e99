#include "routes/display.hpp"

namespace qd::routes::display {

component::component(app::context ctx) : ctx_(ctx) {}

void component::apply_configured() {}

} // namespace qd::routes::display
