#include <log.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <pthread.h>

#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <util/redact.hpp>

namespace qd::log {

namespace detail {

outside_text clean(std::string_view text) {
    if (!util::needs_log_cleaning(text))
        return {text, {}, false};
    return {{}, util::escape_controls(util::mask_url_passwords(text)), true};
}

outside_text clean_formatted(std::string&& formatted) {
    if (!util::needs_log_cleaning(formatted))
        return {{}, std::move(formatted), true};
    return {{}, util::escape_controls(util::mask_url_passwords(formatted)), true};
}

} // namespace detail

namespace {

constexpr const char* PATTERN = "%Y-%m-%d %H:%M:%S,%e %* %n: %v";
// How long the flusher lets access lines gather before it writes them, and how much may gather
// before the logging thread writes them itself.
constexpr auto GATHER_TIME = std::chrono::milliseconds(2);
constexpr std::size_t GATHER_LIMIT = 64 * 1024;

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

// The line format; a message of several lines (the service's own: the arguments' line breaks
// are escaped by then) becomes one line each, every one with its time, level and name.
class line_formatter final : public spdlog::formatter {
public:
    line_formatter() : inner_(std::make_unique<spdlog::pattern_formatter>()) {
        inner_->add_flag<level_name_flag>('*').set_pattern(PATTERN);
    }
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (text.find('\n') == std::string_view::npos) {
            inner_->format(msg, dest);
            return;
        }
        spdlog::details::log_msg part = msg;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (!line.empty()) {
                part.payload = spdlog::string_view_t(line.data(), line.size());
                inner_->format(part, dest);
            }
            start = end + 1;
        }
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<line_formatter>();
    }

private:
    std::unique_ptr<spdlog::pattern_formatter> inner_;
};

// The one way to standard error. Lines join one queue in the order they are logged; a write
// takes the whole queue, and writes follow one another, so the output keeps that order. A line
// logged for now is written, with all before it, before its log call returns; a deferred one
// waits for the flusher thread, which lets lines gather for a moment and then writes them in
// one call, or for the next line logged for now, whichever comes first.
class ordered_writer {
public:
    // Never destroyed: the flusher thread, and loggers used while the process ends, outlive
    // every static.
    static ordered_writer& instance() {
        static ordered_writer* const w = [] {
            auto* made = new ordered_writer();
            std::atexit([] { instance().write_out(); });
            return made;
        }();
        return *w;
    }

    // Queues one line; true when the caller is to write the queue out now.
    bool add(const spdlog::memory_buf_t& line, bool deferred) {
        std::lock_guard q(queue_lock_);
        pending_.append(line.data(), line.size());
        if (!deferred || pending_.size() >= GATHER_LIMIT)
            return true;
        if (!flusher_started_) {
            flusher_started_ = true;
            std::thread([this] {
                pthread_setname_np(pthread_self(), "log-flusher");
                run();
            }).detach();
        }
        if (flusher_idle_) {
            flusher_idle_ = false;
            wake_.notify_one();
        }
        return false;
    }

    void write_out() {
        std::lock_guard w(write_lock_);
        {
            std::lock_guard q(queue_lock_);
            out_.swap(pending_);
        }
        std::size_t done = 0;
        while (done < out_.size()) {
            ssize_t n = ::write(2, out_.data() + done, out_.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        out_.clear();
    }

private:
    ordered_writer() = default;

    // The log flusher thread. It sleeps until a deferred line comes, so that an idle service
    // wakes nobody, and a logging thread wakes it at most once per gathering.
    void run() {
        std::unique_lock q(queue_lock_);
        for (;;) {
            flusher_idle_ = true;
            wake_.wait(q, [this] { return !pending_.empty(); });
            flusher_idle_ = false;
            q.unlock();
            std::this_thread::sleep_for(GATHER_TIME);
            write_out();
            q.lock();
        }
    }

    std::mutex write_lock_; // held for a whole write: writes never interleave or overtake
    std::mutex queue_lock_; // every logging thread hands its lines over here, and the flusher
    std::condition_variable wake_;
    std::string pending_;
    std::string out_; // the queue taken by the write under way
    bool flusher_started_ = false;
    bool flusher_idle_ = false;
};

class ordered_sink final : public spdlog::sinks::sink {
public:
    explicit ordered_sink(bool deferred) : deferred_(deferred), formatter_(make_formatter()) {}

    void log(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        bool write_now = false;
        {
            // The line joins the queue under the formatter's lock: lines of one sink keep the
            // order of their times.
            std::lock_guard g(lock_);
            formatter_->format(msg, line);
            write_now = ordered_writer::instance().add(line, deferred_);
        }
        if (write_now)
            ordered_writer::instance().write_out();
    }
    void flush() override { ordered_writer::instance().write_out(); }
    void set_pattern(const std::string& pattern) override {
        std::lock_guard g(lock_);
        formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
        std::lock_guard g(lock_);
        formatter_ = std::move(f);
    }

private:
    const bool deferred_;
    std::mutex lock_; // loggers on every thread share the one formatter
    std::unique_ptr<spdlog::formatter> formatter_;
};

spdlog::sink_ptr immediate_sink() {
    static const spdlog::sink_ptr sink = std::make_shared<ordered_sink>(false);
    return sink;
}

spdlog::sink_ptr deferred_sink() {
    static const spdlog::sink_ptr sink = std::make_shared<ordered_sink>(true);
    return sink;
}

std::mutex& registry_lock() {
    static std::mutex m; // the loop, the workers and the tool threads ask here for their loggers
    return m;
}

std::map<std::string, logger_ptr>& registry() {
    static std::map<std::string, logger_ptr> loggers;
    return loggers;
}

logger_ptr get_on(const std::string& name, const spdlog::sink_ptr& sink) {
    std::lock_guard lk(registry_lock());
    auto& loggers = registry();
    if (auto it = loggers.find(name); it != loggers.end())
        return it->second;
    auto made = logger::create(name, sink);
    loggers.emplace(name, made);
    return made;
}

} // namespace

logger::logger(std::string name, spdlog::sink_ptr sink)
    : spdlog::logger(std::move(name), std::move(sink)) {}

std::shared_ptr<logger> logger::create(std::string name, spdlog::sink_ptr sink) {
    auto made = std::make_shared<logger>(std::move(name), std::move(sink));
    made->set_level(spdlog::level::info);
    try {
        spdlog::register_logger(
            std::shared_ptr<spdlog::logger>(made, static_cast<spdlog::logger*>(made.get())));
    } catch (const spdlog::spdlog_ex&) {
        // A name spdlog already knows: the logger works all the same.
    }
    return made;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    return std::make_unique<line_formatter>();
}

logger_ptr get(const std::string& name) {
    return get_on(name, immediate_sink());
}

logger_ptr get_deferred(const std::string& name) {
    return get_on(name, deferred_sink());
}

void drain() {
    ordered_writer::instance().write_out();
}

void setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        get("qd");
        spdlog::set_level(spdlog::level::info);
    });
}

} // namespace qd::log
