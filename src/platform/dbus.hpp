#pragma once
// Client of a D-Bus message bus (the system bus unless told otherwise) over sdbus-c++, driven by
// the event loop: the loop waits on the connection's descriptor and time-out and then lets the
// library work off what is pending, so the library has no thread of its own. Every member runs
// on the executor given to open(); replies and signals reach their callers there, never inside
// the library's own dispatch. The library is reached through a module of this project, opened
// with the first connection (platform/dbus_module.hpp).

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <platform/dbus_introspection.hpp>

namespace qd::platform::dbus {

using json = nlohmann::ordered_json;

// A signal's arguments in order, each as a plain value: variants are replaced by what they hold
// at every depth, dictionaries become objects, arrays become lists.
using signal_handler = std::function<void(const json& args)>;

// Ends its signal subscription when cancelled or destroyed; the connection's close ends it too.
class subscription {
public:
    subscription() = default;
    ~subscription();
    subscription(subscription&&) noexcept;
    subscription& operator=(subscription&&) noexcept;
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;
    void cancel();

    struct state;
    explicit subscription(std::shared_ptr<state> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<state> state_;
};

struct options {
    // The bus address; empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS when that is set).
    std::string address;
    // Limit of each method call; the bus daemon's own requests (match rules, name owners) wait
    // at most `daemon_timeout`, blocking, since the library offers them only that way.
    std::chrono::milliseconds call_timeout{25000};
    std::chrono::milliseconds daemon_timeout{2000};
    // Told the text of an error that a signal handler raised; the error goes no further.
    std::function<void(const std::string&)> on_handler_error;
};

// The name of the bus client library, for the line that says it is missing.
inline constexpr const char* CLIENT_LIBRARY = "sdbus-c++";
// Whether the bus client library can be used; the first call opens its module.
bool client_library_available();
// Why it cannot: the module's path and the loader's error; empty when it can be used.
std::string client_library_failure();

class connection {
public:
    // Connects; throws dbus::error when the bus cannot be reached (or the library be used).
    static std::shared_ptr<connection> open(boost::asio::any_io_executor ex, options opts = {});
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // False after close() or once the bus has dropped the connection.
    bool is_open() const;

    // The introspection XML of `path` at `service`.
    boost::asio::awaitable<std::string> introspect(std::string service, std::string path);
    // org.freedesktop.DBus.Properties.Get: the property's value as a plain value.
    boost::asio::awaitable<json> get_property(std::string service, std::string path,
                                              std::string interface, std::string name);
    // The signals `interface`.`member` that the current owner of `service` emits at `path`,
    // decoded by `arg_types` (one complete D-Bus type per argument). A signal sent by any other
    // connection is dropped, also one addressed to this connection alone.
    subscription subscribe(std::string service, std::string path, std::string interface,
                           std::string member, std::vector<std::string> arg_types,
                           signal_handler handler);

    // Ends every subscription, fails the calls still waiting and closes the connection;
    // harmless when closed already.
    void close();

    struct impl;

private:
    explicit connection(std::shared_ptr<impl> i) : impl_(std::move(i)) {}
    std::shared_ptr<impl> impl_;
};

class interface_proxy;

// An object at a service, with exactly the interfaces of the introspection XML it was made
// from; making it costs no call on the bus.
class proxy {
public:
    // Throws dbus::error when the introspection XML cannot be read.
    proxy(std::shared_ptr<connection> bus, std::string service, std::string path,
          std::string_view xml);
    // Throws dbus::error (org.freedesktop.DBus.Error.UnknownInterface) when the XML lacks it.
    interface_proxy get_interface(std::string_view name) const;

    struct data;

private:
    std::shared_ptr<const data> data_;
};

class interface_proxy {
public:
    // Reads a property of this interface through Properties.Get; a property the XML lacks
    // fails with org.freedesktop.DBus.Error.UnknownProperty before any call.
    boost::asio::awaitable<json> get(std::string property) const;
    // Subscribes to one of this interface's signals, decoded by the argument types of the XML;
    // org.freedesktop.DBus.Error.UnknownMethod when the XML lacks it.
    subscription on_signal(std::string_view member, signal_handler handler) const;

private:
    friend class proxy;
    interface_proxy(std::shared_ptr<const proxy::data> d, const interface_info* i)
        : data_(std::move(d)), info_(i) {}
    std::shared_ptr<const proxy::data> data_;
    const interface_info* info_;
};

} // namespace qd::platform::dbus
