#include "routes/display.hpp"

namespace qd::routes::display {

void apply_configured() {}

} // namespace qd::routes::display
