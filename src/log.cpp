#include "log.hpp"

#include <chrono>
#include <mutex>
#include <string_view>

#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "util/redact.hpp"

namespace qd::log {

namespace {

// spdlog's own level names are lower case; the service's log lines carry upper-case names.
class level_name_flag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<level_name_flag>();
    }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
        }
    }
};

// The message itself. Values from outside and from the configuration reach log lines: their
// control characters are escaped, so one message stays one line and cannot steer a terminal, and
// a URL's password never reaches the log.
class message_flag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (!util::needs_log_cleaning(text)) {
            dest.append(text.data(), text.data() + text.size());
            return;
        }
        const std::string clean = util::escape_controls(util::mask_url_passwords(text));
        dest.append(clean.data(), clean.data() + clean.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<message_flag>();
    }
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

spdlog::sink_ptr shared_sink() {
    static const spdlog::sink_ptr sink = [] {
        auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        s->set_formatter(make_formatter());
        return s;
    }();
    return sink;
}

} // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<level_name_flag>('*').add_flag<message_flag>('&').set_pattern(
        "%Y-%m-%d %H:%M:%S,%e %* %n: %&");
    return formatter;
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    std::lock_guard lk(registry_mutex());
    if (auto existing = spdlog::get(name))
        return existing;
    auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

namespace {

// Collects formatted lines and writes them in one call once 16 KiB have gathered, on flush()
// (every second, and at exit). The loop never waits for a write or wakes a thread per line.
class batching_stderr_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    batching_stderr_sink() { set_formatter_(make_formatter()); }
    ~batching_stderr_sink() override { write_out(); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        pending_.append(line.data(), line.size());
        if (pending_.size() >= 16 * 1024)
            write_out();
    }
    void flush_() override { write_out(); }
    void set_formatter_(std::unique_ptr<spdlog::formatter> f) override {
        formatter_ = std::move(f);
    }

private:
    void write_out() {
        std::size_t done = 0;
        while (done < pending_.size()) {
            ssize_t n = ::write(2, pending_.data() + done, pending_.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        pending_.clear();
    }

    std::string pending_;
};

std::shared_ptr<batching_stderr_sink> batch_sink() {
    static const auto sink = [] {
        auto s = std::make_shared<batching_stderr_sink>();
        spdlog::flush_every(std::chrono::seconds(1));
        return s;
    }();
    return sink;
}

} // namespace

void drain() {
    batch_sink()->flush();
    shared_sink()->flush();
}

std::shared_ptr<spdlog::logger> get_batched(const std::string& name) {
    std::lock_guard lk(registry_mutex());
    if (auto existing = spdlog::get(name))
        return existing;
    auto logger = std::make_shared<spdlog::logger>(name, batch_sink());
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

void setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto host = get("qd");
        spdlog::set_default_logger(host);
        spdlog::set_level(spdlog::level::info);
    });
}

} // namespace qd::log
