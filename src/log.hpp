#pragma once
// Process-wide logging: one line format, named loggers ("qd", "qd.config", ...) at level INFO,
// every line written to standard error through one ordered writer, so that the lines of all
// loggers stand in the order in which they were logged. Safe to call from any thread.
//
// A message's format string is the service's own text and is written as it is; a message of
// several lines becomes one log line each, every one with the time, level and logger name. Each
// argument is taken for text from outside (a peer, a file, the configuration): its control
// characters are escaped and the passwords of URLs in it hidden (util/redact.hpp), so that no
// value can start a line of its own or steer a terminal.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace qd::log {

namespace detail {

// An argument as it may stand in a log line: the text itself when nothing in it needs care,
// else its cleaned copy.
struct outside_text {
    std::string_view text;
    std::string cleaned;
    bool is_cleaned = false;
    std::string_view view() const { return is_cleaned ? std::string_view(cleaned) : text; }
};

outside_text clean(std::string_view text);
outside_text clean_formatted(std::string&& formatted);

// Texts are cleaned; numbers and the like are written as they are; anything else is formatted
// first and then cleaned like a text.
template <typename T> decltype(auto) argument(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        if constexpr (std::is_pointer_v<T>)
            if (value == nullptr)
                return clean(std::string_view("(null)"));
        return clean(std::string_view(value));
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> ||
                         std::is_null_pointer_v<T>) {
        return value;
    } else {
        return clean_formatted(fmt::format("{}", value));
    }
}

} // namespace detail

// A named logger. Its level methods take an fmt format string, checked when compiled, and
// arguments that are cleaned as the header says; a message without arguments is a literal.
class logger final : private spdlog::logger {
public:
    logger(std::string name, spdlog::sink_ptr sink);
    // A logger at level INFO, registered with spdlog so that its process-wide level reaches it.
    static std::shared_ptr<logger> create(std::string name, spdlog::sink_ptr sink);

    using spdlog::logger::flush;
    using spdlog::logger::level;
    using spdlog::logger::name;
    using spdlog::logger::set_level;
    using spdlog::logger::should_log;
    using spdlog::logger::sinks;

    template <typename... Args> void trace(fmt::format_string<Args...> f, Args&&... args) {
        emit(spdlog::level::trace, fmt::string_view(f), args...);
    }
    template <typename... Args> void debug(fmt::format_string<Args...> f, Args&&... args) {
        emit(spdlog::level::debug, fmt::string_view(f), args...);
    }
    template <typename... Args> void info(fmt::format_string<Args...> f, Args&&... args) {
        emit(spdlog::level::info, fmt::string_view(f), args...);
    }
    template <typename... Args> void warn(fmt::format_string<Args...> f, Args&&... args) {
        emit(spdlog::level::warn, fmt::string_view(f), args...);
    }
    template <typename... Args> void error(fmt::format_string<Args...> f, Args&&... args) {
        emit(spdlog::level::err, fmt::string_view(f), args...);
    }
    template <typename... Args> void critical(fmt::format_string<Args...> f, Args&&... args) {
        emit(spdlog::level::critical, fmt::string_view(f), args...);
    }
    template <std::size_t N> void trace(const char (&own)[N]) {
        own_text(spdlog::level::trace, own);
    }
    template <std::size_t N> void debug(const char (&own)[N]) {
        own_text(spdlog::level::debug, own);
    }
    template <std::size_t N> void info(const char (&own)[N]) { own_text(spdlog::level::info, own); }
    template <std::size_t N> void warn(const char (&own)[N]) { own_text(spdlog::level::warn, own); }
    template <std::size_t N> void error(const char (&own)[N]) { own_text(spdlog::level::err, own); }
    template <std::size_t N> void critical(const char (&own)[N]) {
        own_text(spdlog::level::critical, own);
    }

private:
    void own_text(spdlog::level::level_enum lvl, std::string_view text) {
        if (should_log(lvl))
            spdlog::logger::log(lvl, text);
    }
    template <typename... Args>
    void emit(spdlog::level::level_enum lvl, fmt::string_view f, const Args&... args) {
        if (should_log(lvl))
            spdlog::logger::log(lvl, fmt::runtime(f), detail::argument(args)...);
    }
};

using logger_ptr = std::shared_ptr<logger>;

// The logger of that name, created on first use; its lines are written before the call returns.
logger_ptr get(const std::string& name);
// A logger for the per-request access lines: a line takes its place among the others when it is
// logged, and the log flusher thread writes it out within a few milliseconds (or the next line
// of any other logger does, or 64 KiB gathered): the loop neither waits for a write nor wakes a
// thread per request.
logger_ptr get_deferred(const std::string& name);
// Writes out every line still waiting (before the process ends).
void drain();
// A new formatter of the service's line format, for sinks of one's own.
std::unique_ptr<spdlog::formatter> make_formatter();
// Sets the format and level for every logger; later calls do nothing.
void setup();

} // namespace qd::log

template <>
struct fmt::formatter<qd::log::detail::outside_text> : fmt::formatter<fmt::string_view> {
    template <typename Context>
    auto format(const qd::log::detail::outside_text& t, Context& ctx) const {
        const std::string_view v = t.view();
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(v.data(), v.size()), ctx);
    }
};
