#pragma once
// Process-wide logging: one stderr sink, one line format, named loggers ("qd", "qd.config", ...)
// at level INFO. Every message is written with its control characters escaped and the passwords
// of URLs in it hidden (util/redact.hpp). Safe to call from any thread.

#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace qd::log {

// The logger of that name, created on first use on the shared sink.
std::shared_ptr<spdlog::logger> get(const std::string& name);
// A logger whose lines are gathered and written in batches (at 16 KiB, every second and at
// exit), for the per-request access lines: the loop neither waits for a write nor wakes a
// thread per line. Its lines may trail other loggers' lines by up to a second.
std::shared_ptr<spdlog::logger> get_batched(const std::string& name);
// Writes out every gathered line (before the process ends).
void drain();
// A new formatter of the service's line format, for sinks of one's own.
std::unique_ptr<spdlog::formatter> make_formatter();
// Sets the format and level for every logger; later calls do nothing.
void setup();

} // namespace qd::log
