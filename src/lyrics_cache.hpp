#pragma once
// The lyric cache: the lyrics the operator saved, one JSON file per song in one directory; no
// copy in memory. Its callers are the lyric cache routes on the event loop, one call at a time;
// each call reads or writes a few small files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qd::lyrics_cache {

using json = nlohmann::ordered_json;

// "data/lyrics" in the directory of the executable.
std::filesystem::path default_dir();

// The file name of an id, without ".json": only letters and numbers of any script, "_" and "-"
// are kept, so no id names a file outside the cache.
std::string file_stem(std::string_view item_id);

class cache {
public:
    explicit cache(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }

    // Summaries of every readable item, newest updated_at first (ties in file-name order).
    // Creates the directory when missing.
    json list_items() const;
    // The JSON value held in the item's file, whatever it is; none when the file is missing,
    // unreadable or not JSON.
    std::optional<json> get_item(std::string_view item_id) const;
    // Stores what it is given, unchecked: the item of the same title and artist keeps its id and
    // created_at. The file is replaced whole or not at all.
    json save_item(const std::string& title, const std::string& artist, const json& lines,
                   const std::string& mood = "平静", const json& timed = nullptr);
    // True when the item's file existed and was removed.
    bool delete_item(std::string_view item_id);

private:
    std::filesystem::path file_of(std::string_view item_id) const;
    std::optional<std::string> find_by_title_artist(const std::string& title,
                                                    const std::string& artist) const;
    void ensure_dir() const;

    std::filesystem::path dir_;
};

} // namespace qd::lyrics_cache
