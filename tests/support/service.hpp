#pragma once
// Runs the real qd-backend in a temp directory of its own (the binary hard-linked there, so
// config.json lies beside it) and talks to it over loopback.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <http/types.hpp>
#include <http/websocket.hpp>

namespace qd::test {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A temp directory removed with its content at the end of the scope.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);

// Waits until `cond` holds, polling; false after the time-out.
bool wait_for(const std::function<bool()>& cond,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A configuration that keeps the service quiet: no discovery, scan, advertiser or receivers.
json quiet_config();

struct service_options {
    std::vector<std::string> args = {"--port=0"};
    std::map<std::string, std::optional<std::string>> env; // nullopt unsets
    std::optional<json> config = quiet_config();           // written as config.json when set
    std::function<void(const fs::path& dir)> prepare;      // runs before the start
    bool wait_ready = true;                                // wait for the listening line
    // A command the program is started through, such as one that enters a network namespace;
    // it must run the program in its own place, so that the PID stays the service's.
    std::vector<std::string> launcher;
};

class service {
public:
    explicit service(service_options options = {});
    ~service();

    int port() const { return port_; }
    const fs::path& dir() const { return dir_.path(); }
    fs::path data_dir() const { return dir_.path() / "data"; }
    pid_t pid() const { return pid_; }

    std::string log() const;
    bool wait_log(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    void send_signal(int sig);
    // Exit code, or 128 + signal number when a signal ended it; nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    temp_dir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    int err_fd_ = -1;
    std::optional<int> exit_status_;
    mutable std::mutex mu_;
    std::string log_;
    std::thread reader_;
};

struct http_result {
    int status = 0;
    http::header_map headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
    json json_body() const;
};

// One request on a fresh connection to 127.0.0.1:port.
http_result http_call(int port, const std::string& method, const std::string& target,
                      const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
// The same to another IPv4 address.
http_result http_call_at(const std::string& address, int port, const std::string& method,
                         const std::string& target, const std::string& body = "",
                         const std::vector<std::pair<std::string, std::string>>& headers = {});
inline http_result http_get(int port, const std::string& target) {
    return http_call(port, "GET", target);
}
http_result http_json(int port, const std::string& method, const std::string& target,
                      const json& body);

// A blocking WebSocket client for tests, on a private event loop.
class ws_client {
public:
    ws_client(int port, const std::string& target);
    explicit ws_client(const std::string& url);
    ~ws_client();
    // Next text or binary message; nullopt on close or time-out.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same, with its kind.
    std::optional<http::ws_message>
    read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<json> read_json(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool last_binary() const { return last_binary_; }
    void send(const std::string& text, bool binary = false);
    void send_frame(http::ws_message frame) { send(frame.data, frame.binary); }
    void close(int code = 1000);
    bool closed() const;
    int close_code() const; // the peer's close code, 0 when none
    std::string close_reason() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
    bool last_binary_ = false;
};

} // namespace qd::test
