#pragma once
// Process-wide logging: one stderr sink, one line format, named loggers ("qd", "qd.config", ...)
// at level INFO. Safe to call from any thread.

#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace qd::log {

// The logger of that name, created on first use on the shared sink.
std::shared_ptr<spdlog::logger> get(const std::string& name);
// A logger whose lines are formatted and written by a background thread ("log-writer"), for the
// per-request access lines: the event loop only queues them. When the queue is full the oldest
// waiting line is dropped rather than the loop held up.
std::shared_ptr<spdlog::logger> get_async(const std::string& name);
// Waits (briefly, bounded) until the background writer has written what it was given.
void drain();
// A new formatter of the service's line format, for sinks of one's own.
std::unique_ptr<spdlog::formatter> make_formatter();
// Sets the format and level for every logger; later calls do nothing.
void setup();

} // namespace qd::log
