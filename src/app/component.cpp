/*
 * Seeds a JSON document with a null for each listed key, so later writes replace values in place
 * and the key order holds.
 */
#include <app/component.hpp>

#include <stdexcept>
#include <string>

namespace qd::app {

snapshot::snapshot() : doc_(json::object()) {
    for (auto key : SNAPSHOT_KEYS)
        doc_[std::string(key)] = nullptr;
}

void snapshot::set(std::string_view key, json value) {
    auto it = doc_.find(std::string(key));
    if (it == doc_.end())
        throw std::logic_error("not a key of the monitor snapshot: " + std::string(key));
    *it = std::move(value);
}

} // namespace qd::app
