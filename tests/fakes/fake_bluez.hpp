#pragma once
// A private message bus of the system kind (its own dbus-daemon on a socket in a temp
// directory), and a stand-in for the Bluetooth stack on it: the bus name "org.bluez", adapters,
// devices with an Alias and media players with Track and Status, PropertiesChanged signals,
// players removed and added again, switches that fail an introspection or a property read, and a
// record of every call it gets. The fake speaks sd-bus directly on a thread of its own; every
// member may be called from the test's thread.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <support/service.hpp>

namespace qd::test {

// One dbus-daemon of the system kind, started at construction and ended (by its pid) at the end
// of the scope; its address stays the same across restarts.
class private_bus {
public:
    private_bus();
    ~private_bus();
    private_bus(const private_bus&) = delete;
    private_bus& operator=(const private_bus&) = delete;

    const std::string& address() const { return address_; }
    // An address that names no socket: the unreachable bus.
    std::string missing_address() const;
    // Ends the daemon now; every connection to it is dropped.
    void stop();
    // A new daemon on the same address.
    void restart();

private:
    void start();
    temp_dir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// Values are written with the D-Bus type their JSON shape suggests: texts "s", booleans "b",
// whole numbers "u" (negative ones "i"), other numbers "d", objects "a{sv}", lists of texts "as".
class fake_bluez {
public:
    // Without `own_name` it is any other connection on the bus, e.g. one that sends signals in
    // the Bluetooth stack's place.
    explicit fake_bluez(const std::string& bus_address, bool own_name = true);
    ~fake_bluez();
    fake_bluez(const fake_bluez&) = delete;
    fake_bluez& operator=(const fake_bluez&) = delete;

    // "/org/bluez/hci0" and the like.
    void add_adapter(const std::string& path);
    // A device object with org.bluez.Device1 (Alias, Name, Address, Connected).
    void add_device(const std::string& path, const std::string& alias);
    // A media player with org.bluez.MediaPlayer1 Track and Status.
    void add_player(const std::string& path, const json& track, const std::string& status);
    // Removes the object and everything below it.
    void remove(const std::string& path);

    // Changes a player's properties and emits one PropertiesChanged with what was given.
    void set_track(const std::string& path, const json& track);
    void set_status(const std::string& path, const std::string& status);
    void set_track_and_status(const std::string& path, const json& track,
                              const std::string& status);
    // Emits PropertiesChanged at `path` for `interface` without touching the model; addressed
    // to one connection when `destination` is given.
    void emit_changed(const std::string& path, const std::string& interface, const json& changed,
                      const std::string& destination = "");

    // Introspection of `path`, or reads of a property at `path`, answer an error while set.
    void fail_introspect(const std::string& path, bool fail = true);
    void fail_get(const std::string& path, const std::string& property, bool fail = true);
    // Calls at `path` get no answer while set (they are answered with an error when it is
    // cleared).
    void stall(const std::string& path, bool stall = true);

    void release_name();
    void acquire_name();
    // The unique name of this fake's connection.
    std::string unique_name() const;

    struct call {
        std::string sender, path, interface, member, args;
    };
    std::vector<call> calls() const;
    // Calls of `member`, at `path` when that is not empty.
    std::size_t count(const std::string& member, const std::string& path = "") const;
    void clear_calls();

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

} // namespace qd::test
