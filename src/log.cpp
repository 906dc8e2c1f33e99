#include "log.hpp"

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include <pthread.h>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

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
    formatter->add_flag<level_name_flag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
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
std::shared_ptr<spdlog::details::thread_pool> writer_pool() {
    static const auto pool = std::make_shared<spdlog::details::thread_pool>(
        8192, 1, [] { pthread_setname_np(pthread_self(), "log-writer"); });
    return pool;
}
} // namespace

void drain() {
    auto pool = writer_pool();
    for (int i = 0; i < 100 && pool->queue_size() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The writer may still be on the line it took last.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shared_sink()->flush();
}

std::shared_ptr<spdlog::logger> get_async(const std::string& name) {
    std::lock_guard lk(registry_mutex());
    if (auto existing = spdlog::get(name))
        return existing;
    auto pool = writer_pool();
    auto logger = std::make_shared<spdlog::async_logger>(
        name, shared_sink(), pool, spdlog::async_overflow_policy::overrun_oldest);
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
