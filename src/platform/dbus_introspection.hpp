#pragma once
// D-Bus introspection XML read into plain records, and the error the whole bus client reports
// with. Pure: no bus, no I/O, any thread.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qd::platform::dbus {

// A failure of the bus or of a call: the D-Bus error name and its text.
struct error : std::runtime_error {
    error(std::string name, const std::string& message);
    std::string name;
};

// What a node's introspection XML describes. Child nodes keep their order and relative names.
struct arg_info {
    std::string name, type, direction;
};
struct member_info {
    std::string name;
    std::vector<arg_info> args;
};
struct property_info {
    std::string name, type, access;
};
struct interface_info {
    std::string name;
    std::vector<member_info> methods, signals;
    std::vector<property_info> properties;
    const property_info* property(std::string_view n) const;
    const member_info* signal(std::string_view n) const;
};
struct node_info {
    std::vector<std::string> children;
    std::vector<interface_info> interfaces;
    const interface_info* interface(std::string_view n) const;
};

// Throws dbus::error (org.freedesktop.DBus.Error.InvalidArgs) for XML it cannot read (a broken
// tag, an unknown entity, an element left open) or that has no root node.
node_info parse_introspection(std::string_view xml);

} // namespace qd::platform::dbus
