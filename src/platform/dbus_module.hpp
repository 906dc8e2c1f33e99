#pragma once
// The entry point of the system bus module: a shared module of this project, built beside the
// executable and linked to sdbus-c++, that the bus client (platform/dbus.cpp) opens with its
// first connection. The module keeps sdbus-c++, libsystemd and the libraries those need out of
// every start of a service that never talks to the bus.
//
// Only plain C types cross: the module knows nothing of the event loop or of JSON values beyond
// their text, and the client nothing of sdbus-c++. Every function runs on the thread that drives
// the connection; the callbacks are called from inside process() alone.

#include <cstddef>
#include <cstdint>

extern "C" {

struct qd_bus;
struct qd_bus_call;
struct qd_bus_match;

// A failure: the D-Bus error name and its text, each allocated by the module (free_text).
struct qd_bus_status {
    char* name;
    char* message;
};

// A method call's outcome: the reply's values as the text of a JSON array, or the error.
typedef void (*qd_bus_reply_fn)(void* ctx, const char* values, const char* error_name,
                                const char* error_message);
// A matched signal: its sender ("" when none) and its arguments as the text of a JSON array,
// or why they could not be read (values null).
typedef void (*qd_bus_signal_fn)(void* ctx, const char* sender, const char* values,
                                 const char* error_name, const char* error_message);

struct qd_bus_api {
    unsigned version;
    // The system bus (address ""), or the bus at `address` as a client of its daemon. The daemon's
    // own requests (get_name_owner) wait at most `daemon_timeout_usec`. Null on failure.
    qd_bus* (*open)(const char* address, std::uint64_t daemon_timeout_usec, qd_bus_status* st);
    // Closes the connection; every call and match must be released first.
    void (*close)(qd_bus* bus);
    // What to wait for before process(): the descriptor, poll(2) events and the absolute time-out
    // on the monotonic clock in microseconds (UINT64_MAX: none). 0, or -1 with `st` set.
    int (*poll_data)(qd_bus* bus, int* fd, int* events, std::uint64_t* timeout_usec,
                     qd_bus_status* st);
    // Works off one pending message: 1 when one was, 0 when nothing was pending, -1 when the
    // connection failed (`st` set).
    int (*process)(qd_bus* bus, qd_bus_status* st);
    // The unique name owning `name`, blocking; null with `st` set when it has none.
    char* (*get_name_owner)(qd_bus* bus, const char* name, qd_bus_status* st);
    // Calls `iface`.`member` with the text arguments `args`; the reply's values are read by the
    // complete types of `reply_types` (one character string per value). Null with `st` set when
    // the call could not be sent. `done` is called at most once, never after release_call.
    qd_bus_call* (*call)(qd_bus* bus, const char* service, const char* path, const char* iface,
                         const char* member, const char* const* args, std::size_t nargs,
                         const char* const* reply_types, std::size_t ntypes,
                         std::uint64_t timeout_usec, qd_bus_reply_fn done, void* ctx,
                         qd_bus_status* st);
    // Drops the reply of a call still waiting; the call itself stays until release_call.
    void (*cancel_call)(qd_bus_call* call);
    void (*release_call)(qd_bus_call* call);
    // Calls `on` for every message matching `rule`, its arguments read by `arg_types`; null with
    // `st` set on failure. Never called after release_match.
    qd_bus_match* (*add_match)(qd_bus* bus, const char* rule, const char* const* arg_types,
                               std::size_t ntypes, qd_bus_signal_fn on, void* ctx,
                               qd_bus_status* st);
    void (*release_match)(qd_bus_match* match);
    void (*free_text)(char* text);
};

inline constexpr unsigned QD_BUS_API_VERSION = 1;
inline constexpr const char* QD_BUS_MODULE_ENTRY = "qd_bus_module_api";

// The module's one exported symbol.
const qd_bus_api* qd_bus_module_api(void);
}
