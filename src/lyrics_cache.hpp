#pragma once
// The lyric cache: the lyrics the operator saved, one JSON file per song in one directory; no
// copy in memory. Its callers are the lyric cache routes, on the workers one call at a time;
// each call reads or writes a few small files (a save or a listing reads every item).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <platform/files.hpp>

namespace qd::lyrics_cache {

using json = nlohmann::ordered_json;

// "data/lyrics" in the directory of the executable.
std::filesystem::path default_dir();

// The file name of an id, without ".json": only letters and numbers of any script, "_" and "-"
// are kept, so no id names a file outside the cache.
std::string file_stem(std::string_view item_id);

// How far saves may fill the disk: far beyond what an operator keeps (a song's item is a few
// KiB), but short of what a page posting items in a loop would leave behind.
struct limits {
    std::size_t max_items = 5000;
    std::uintmax_t max_bytes = 64 * 1024 * 1024; // of all item files together
    platform::disk_reserve reserve{};            // kept free on the cache's disk whatever it holds
};

// Why a save wrote nothing: the item has no room, in the cache or on its disk. Answered like a
// full disk.
struct no_room {
    enum class kind {
        items, // past limits::max_items
        bytes, // past limits::max_bytes
        disk,  // into the disk's reserve
    };
    kind what = kind::disk;
    std::string text; // what was full, for the log
};
// The item as written, or why it was not.
using save_result = boost::system::result<json, no_room>;
// The item of a refused save was taken: the caller's fault (std::logic_error with the text).
[[noreturn]] void throw_exception_from_error(const no_room& r, const boost::source_location& loc);

class cache {
public:
    explicit cache(std::filesystem::path dir, limits caps = {});

    const std::filesystem::path& dir() const { return dir_; }

    // Summaries of every readable item, newest updated_at first (ties in file-name order).
    // Creates the directory when missing.
    json list_items() const;
    // The JSON value held in the item's file, whatever it is; none when the file is missing,
    // unreadable or not JSON.
    std::optional<json> get_item(std::string_view item_id) const;
    // Stores what it is given, unchecked: the item of the same title and artist keeps its id and
    // created_at. The file is replaced whole or not at all. A save that would take the cache
    // past a limit, or its disk into the reserve, writes nothing and is refused (`no_room`);
    // replacing an item by one no larger passes the limits, never the reserve. A failure of the
    // disk itself (a write that meets a full disk) throws std::filesystem::filesystem_error.
    save_result save_item(const std::string& title, const std::string& artist, const json& lines,
                          const std::string& mood = "平静", const json& timed = nullptr);
    // True when the item's file existed and was removed.
    bool delete_item(std::string_view item_id);

private:
    std::filesystem::path file_of(std::string_view item_id) const;
    std::optional<std::string> find_by_title_artist(const std::string& title,
                                                    const std::string& artist) const;
    void ensure_dir() const;

    std::filesystem::path dir_;
    limits caps_;
};

} // namespace qd::lyrics_cache
