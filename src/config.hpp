#pragma once
// The configuration document: defaults, schema, the file "config.json" beside the program, load
// over the defaults, atomic save with a "config_changed" event, dotted-path access. No cache:
// every read parses the file. One process-wide lock serialises load-change-save sequences.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qd::config {

using json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_LYRICS_FONT = "PingFang SC";
inline constexpr const char* DEFAULT_REMOTE_SERVER_URL = "https://relay.qd.example";

// Built once at first use (the assembly calls init() first thing).
void init();
const json& default_config();
const json& config_schema();
const std::vector<std::string>& mood_keys();
const std::filesystem::path& config_path();

std::filesystem::path get_user_data_dir();
// Directory holding the executable, symbolic links resolved.
std::filesystem::path program_dir();

json load();
void save(const json& cfg);
std::optional<json> get_path(std::string_view dotted, const json* cfg = nullptr);
json set_path(std::string_view dotted, json value, const json* cfg = nullptr);
void replace_with_retry(const std::filesystem::path& src, const std::filesystem::path& dst);
json deep_merge(const json& base, const json& override_doc);

// Held across a load, change and save so that no writer undoes another's change; re-entrant,
// so save() and set_path() take it too.
std::unique_lock<std::recursive_mutex> update_lock();

// Writes JSON in the stored form: two-space indent, raw UTF-8, floats with a fraction, no
// trailing newline.
std::string dump_document(const json& doc);

namespace testing {
// Points the store at another file (tests only); empty restores the default place.
void set_config_path(const std::filesystem::path& p);
} // namespace testing

} // namespace qd::config
