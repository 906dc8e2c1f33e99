// Introspection XML from the bus: whatever the text, reading it gives records or refuses
// it with the bus client's own error; lookups by name find the first record of that name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <platform/dbus_introspection.hpp>

namespace dbus = qd::platform::dbus;

namespace {

template <typename T, typename Find> void check_first(const std::vector<T>& xs, Find find) {
    for (const auto& x : xs) {
        const T* found = find(x.name);
        if (!found || found->name != x.name || found > &x)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    dbus::node_info node;
    try {
        node = dbus::parse_introspection(xml);
    } catch (const dbus::error& e) {
        if (e.name != "org.freedesktop.DBus.Error.InvalidArgs")
            std::abort();
        return 0;
    }
    for (const auto& child : node.children)
        if (child.empty())
            std::abort();
    check_first(node.interfaces, [&](std::string_view n) { return node.interface(n); });
    for (const auto& i : node.interfaces) {
        check_first(i.properties, [&](std::string_view n) { return i.property(n); });
        check_first(i.signals, [&](std::string_view n) { return i.signal(n); });
    }
    return 0;
}
