#pragma once
// Display control: screen modes through the display tool.

namespace qd::routes::display {

// Applies the configured screen mode at start-up; this build changes nothing.
void apply_configured();

} // namespace qd::routes::display
