#pragma once
// The mDNS advertisement of the settings page ("_http._tcp" with TXT path=/settings.html). Runs
// on worker threads only; one lock guards the advertiser's fields on every path, so a start, a
// configuration change and the stop never interleave.

#include <string>

#include <nlohmann/json.hpp>

namespace qd::broadcast {

using json = nlohmann::ordered_json;

// `broadcast.hostname` as registered: trimmed, lower case, one ".local"/".local." cut from the
// end, only a-z, 0-9 and "-" kept, "-" trimmed from both ends. May be empty.
std::string sanitize_hostname(const std::string& raw);

// The host name the advertiser registers for a configured `broadcast.hostname` (sanitised; the
// system host name when empty), without ".local".
std::string effective_hostname(const std::string& configured);

// Sets the advertised port, then applies the stored configuration. Blocking.
void start(int port);
// Re-registers when enabled, host name, name or port changed; withdraws when disabled. Blocking.
void apply(const json& cfg);
// apply() with the configuration read afresh from the file.
void apply_config();
// Withdraws the advertisement; harmless when nothing is registered. Blocking.
void stop();

} // namespace qd::broadcast
