#pragma once
// Avahi client adapter, IPv4 only. Each engine or responder owns one client on a threaded poll
// of its own (the poll thread is Avahi's, named by its owner); browsers and entry groups are
// created only while the client runs and again after a daemon restart. The client follows the
// daemon: it waits for one that is not there, and a client that fails (the daemon went away) is
// made anew on the poll thread, so an opened engine or responder lives through restarts and
// reports each change of the daemon's state to its owner. Browse callbacks, state reports and
// resolve results reach the engine's executor through asio::post. Every failure the caller can
// expect comes back as a value.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

namespace qd::platform::avahi {

// A failure of the daemon or of a registration; `kind` names it for log lines.
struct error {
    std::string kind; // "DaemonUnavailable", "NameCollision", "Timeout", "AvahiError"
    std::string message;
};

enum class change { added, updated, removed };

// The daemon as a client sees it.
enum class daemon_state {
    running,    // browses and registrations can be made
    restarting, // the daemon re-registers its own host name: registered services were withdrawn
    lost,       // no daemon (it went away, is not started, or its bus is gone); waited for
};

// The `kind` of an error that says no daemon answers.
inline constexpr const char* DAEMON_UNAVAILABLE = "DaemonUnavailable";

struct resolved_service {
    // TXT items in order: key, and the value when the item had "=".
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;
    std::vector<std::string> addresses; // IPv4 texts, each once, in the order they came
    int port = 0;
};

// Browsing and resolving. Every member but the constructor's helpers is called on the
// executor given to open() (the event loop).
class browser_engine {
public:
    // (service type as browsed, full instance name "label.type.domain.", kind of change)
    using callback = std::function<void(const std::string&, const std::string&, change)>;
    // Each change of the daemon's state after the opening, on the executor.
    using state_callback = std::function<void(daemon_state)>;

    // The error when the daemon cannot be reached at the opening; afterwards the engine follows
    // it. Its poll thread is called "avahi-browse".
    static boost::system::result<std::shared_ptr<browser_engine>, error>
    open(boost::asio::any_io_executor ex, state_callback on_state = {});
    ~browser_engine();

    // Browses one service type such as "_http._tcp.local."; one instance is reported once,
    // however many interfaces carry it, and again after the daemon is back (instances are not
    // reported removed when the daemon goes). Replaces an earlier browse. An error once closed.
    std::optional<error> browse(const std::string& service_type, callback cb);
    void cancel_browse() noexcept;
    // The instance's TXT, IPv4 addresses and port; nullopt when nothing answers in time (a closed
    // engine answers nothing).
    boost::asio::awaitable<std::optional<resolved_service>>
    resolve(std::string service_type, std::string full_name, std::chrono::milliseconds timeout);
    // Stops the poll thread and frees the client; later calls do nothing.
    void close() noexcept;

    struct impl;

private:
    explicit browser_engine(std::shared_ptr<impl> i) : impl_(std::move(i)) {}
    std::shared_ptr<impl> impl_;
};

struct service_description {
    std::string type = "_http._tcp"; // without the domain
    std::string name;                // instance label
    std::string host;                // server host name without the trailing dot; "" = own
    std::vector<std::array<std::uint8_t, 4>> addresses;
    int port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
};

// One registration, blocking calls; for worker threads. Not shared between threads at once.
// What was registered is withdrawn when the daemon goes or restarts; the owner registers it
// again once the client reports the daemon running.
class responder {
public:
    // Each change of the daemon's state, called on Avahi's poll thread (or inside open()): it
    // only hands the state on, and calls nothing of the responder.
    using state_callback = std::function<void(daemon_state)>;

    // The error when no client can be made (no system bus); a missing daemon is waited for.
    // Its poll thread is called "avahi-announce".
    static boost::system::result<std::unique_ptr<responder>, error>
    open(state_callback on_state = {});
    ~responder();
    responder(const responder&) = delete;
    responder& operator=(const responder&) = delete;

    // Registers and waits until the daemon confirms it; the error of a collision, a refused
    // description or no answer within `limit`, and DAEMON_UNAVAILABLE at once while the daemon
    // is not running.
    std::optional<error>
    register_service(const service_description& d,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
    void unregister() noexcept;
    void close() noexcept;

    struct impl;

private:
    responder();
    std::unique_ptr<impl> impl_;
};

// "_http._tcp.local." -> {"_http._tcp", "local"}; the domain is "" when the type has none.
std::pair<std::string, std::string> split_service_type(const std::string& service_type);

} // namespace qd::platform::avahi
