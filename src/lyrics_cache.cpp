/*
 * Keeps each lyric item as a JSON file in one directory and rereads that directory on each lookup
 * by song, listing and save, so the files are the only state. A save first looks for an item with
 * the same title and artist and takes over its id, then measures the directory, tests the result
 * against the limits and the disk's reserve, and writes last. Measuring and writing are separate
 * steps, so the limits hold only while calls come one at a time. A file that cannot be read as a
 * JSON object is passed over by listing and by the search for a song, but still counts towards the
 * limits.
 */
#include <lyrics_cache.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <config.hpp>
#include <events.hpp>
#include <platform/files.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::lyrics_cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SUFFIX = ".json";

// The length test has to come first: for a name shorter than the suffix the unsigned subtraction
// would wrap around. A file named just ".json" passes and has an empty stem.
bool is_item_file(const std::string& name) {
    return name.size() >= SUFFIX.size() &&
           name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0;
}

// Takes only names that passed is_item_file, because the subtraction relies on the suffix being
// there: "ab.json" gives "ab".
std::string stem_of(const std::string& name) {
    return name.substr(0, name.size() - SUFFIX.size());
}

// The parsed content of an item file; none when it cannot be read or is not JSON (invalid
// UTF-8 included).
std::optional<json> read_json_file(const fs::path& p) {
    // With an error code the lookup does not throw; a missing file, a directory or a failed lookup
    // all end as no content.
    std::error_code ec;
    if (!fs::is_regular_file(p, ec))
        return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    json v = util::parse_json(text);
    if (v.is_discarded())
        return std::nullopt;
    return v;
}

// A member that is present but null is returned as null; the fallback stands in only for an absent
// key.
json member_or(const json& object, const char* key, json fallback) {
    auto it = object.find(key);
    return it == object.end() ? std::move(fallback) : *it;
}

// The item files in ascending name order, or in the order the directory lists them.
std::vector<std::string> item_files(const fs::path& dir, bool sorted) {
    std::vector<std::string> names;
    std::error_code ec;
    // A directory that cannot be opened gives no names, and an error partway ends the walk with
    // the names found so far. Neither throws.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_item_file(name))
            names.push_back(std::move(name));
    }
    if (sorted)
        std::sort(names.begin(), names.end());
    return names;
}

// The item files there are and the bytes they hold (entries that are no regular file count for
// nothing).
struct usage {
    std::size_t items = 0;
    std::uintmax_t bytes = 0;
};

usage usage_of(const fs::path& dir) {
    usage u;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!is_item_file(it->path().filename().string()) || !it->is_regular_file(fec))
            continue;
        // A file whose size cannot be read still counts as an item, with 0 bytes.
        const auto size = it->file_size(fec);
        ++u.items;
        u.bytes += fec ? 0 : size;
    }
    return u;
}

// The size of a file, 0 when it is missing or no regular file.
std::uintmax_t size_of(const fs::path& p) {
    // symlink_status looks at the entry itself, so a symbolic link counts as 0 whatever it points
    // to.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec)))
        return 0;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

// For ordering only: a missing or non-numeric updated_at counts as 0.
double sort_key(const json& summary) {
    // Looking up a key in a const object requires the key to exist. list_items puts updated_at
    // into each summary, 0 when the file has none, so it is found here.
    const json& v = summary["updated_at"];
    return v.is_number() ? v.get<double>() : 0.0;
}

} // namespace

fs::path default_dir() {
    return config::program_dir() / "data" / "lyrics";
}

std::string file_stem(std::string_view item_id) {
    std::string out;
    util::for_each_char(item_id, [&](std::int32_t cp, std::string_view bytes) {
        // Characters outside the kept set are dropped, not replaced: "a/../b" becomes "ab". The cp
        // >= 0 test keeps negative values out of the cast to char32_t.
        if (cp == '_' || cp == '-' || (cp >= 0 && util::is_letter_or_number(char32_t(cp))))
            out.append(bytes);
        return true;
    });
    return out;
}

cache::cache(fs::path dir, limits caps) : dir_(std::move(dir)), caps_(caps) {}

// Reading, saving and deleting all find their file here, so an id leads to the same name in each
// of them.
fs::path cache::file_of(std::string_view item_id) const {
    return dir_ / (file_stem(item_id) + std::string(SUFFIX));
}

void cache::ensure_dir() const {
    // A directory that already exists is no error; one that cannot be made throws.
    fs::create_directories(dir_);
}

json cache::list_items() const {
    ensure_dir();
    json items = json::array();
    for (const auto& name : item_files(dir_, true)) {
        auto doc = read_json_file(dir_ / name);
        if (!doc || !doc->is_object())
            continue;
        const json& d = *doc;
        const json lines = member_or(d, "lines", json::array());
        const json timed = member_or(d, "timed", nullptr);
        items.push_back(
            json{{"id", member_or(d, "id", stem_of(name))},
                 {"title", member_or(d, "title", "")},
                 {"artist", member_or(d, "artist", "")},
                 {"mood", member_or(d, "mood", "")},
                 {"line_count", lines.is_array() || lines.is_object() ? lines.size() : 0},
                 {"has_timed", util::is_set(timed)},
                 {"created_at", member_or(d, "created_at", 0)},
                 {"updated_at", member_or(d, "updated_at", 0)}});
    }
    // The items arrive in file-name order, and only a stable sort keeps that order among equal
    // times: a at 5, b at 5 and c at 9 come out as c, a, b.
    std::vector<json> sorted(items.begin(), items.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const json& a, const json& b) { return sort_key(a) > sort_key(b); });
    return json(sorted);
}

std::optional<json> cache::get_item(std::string_view item_id) const {
    return read_json_file(file_of(item_id));
}

// Returns the id of the first match in directory order. Title and artist are compared as JSON
// values, so a stored title that is not text matches nothing.
std::optional<std::string> cache::find_by_title_artist(const std::string& title,
                                                       const std::string& artist) const {
    for (const auto& name : item_files(dir_, false)) {
        auto doc = read_json_file(dir_ / name);
        if (!doc || !doc->is_object())
            continue;
        const json& d = *doc;
        auto t = d.find("title");
        auto a = d.find("artist");
        if (t == d.end() || a == d.end() || *t != title || *a != artist)
            continue;
        const json id = member_or(d, "id", stem_of(name));
        return id.is_string() ? id.get<std::string>() : util::plain_text(id);
    }
    return std::nullopt;
}

// Boost.System calls this when value() is used on a result that holds a no_room.
void throw_exception_from_error(const no_room& r, const boost::source_location&) {
    throw std::logic_error("a refused lyric cache save has no item: " + r.text);
}

save_result cache::save_item(const std::string& title, const std::string& artist, const json& lines,
                             const std::string& mood, const json& timed) {
    ensure_dir();
    const double now = events::now_epoch();
    std::string id;
    json created_at = now;
    if (auto found = find_by_title_artist(title, artist)) {
        id = *found;
        if (auto old = get_item(id); old && old->is_object() && old->contains("created_at"))
            created_at = (*old)["created_at"];
    } else {
        id = platform::random_hex(10); // as the first ten digits of a random UUID
    }
    // Anything but a non-empty array, an empty one included, is stored as null.
    json timed_copy = nullptr;
    if (timed.is_array() && !timed.empty()) {
        timed_copy = json::array();
        for (const auto& t : timed)
            timed_copy.push_back(t);
    }
    json item = {{"id", id},
                 {"title", title},
                 {"artist", artist},
                 {"lines", lines},
                 {"mood", mood},
                 {"timed", std::move(timed_copy)},
                 {"created_at", std::move(created_at)},
                 {"updated_at", now}};
    const fs::path target = file_of(id);
    // Serialised before the checks, because the limits and the reserve are tested against the
    // exact size that is then written.
    const std::string text = config::dump_document(item);
    // Only growth is refused: an item replaced by one no larger passes even when the cache
    // already stands past a limit.
    const usage before = usage_of(dir_);
    const std::uintmax_t old_size = size_of(target);
    std::error_code ec;
    const bool adds = !fs::exists(fs::symlink_status(target, ec));
    const std::size_t items = before.items + (adds ? 1 : 0);
    // The old file's bytes leave the sum and the new ones enter it: 1000 held, 300 replaced by
    // 450, gives 1150. The min keeps the unsigned subtraction from wrapping should the two
    // measurements disagree.
    const std::uintmax_t bytes = before.bytes - std::min(before.bytes, old_size) + text.size();
    const auto refused = [&](no_room::kind what, std::string why) {
        return save_result(boost::system::in_place_error, no_room{what, std::move(why)});
    };
    const std::string would_hold =
        std::to_string(items) + " items, " + std::to_string(bytes) + " bytes";
    // At a limit of 5000 with 5000 items held, a new song would make 5001 and is refused, while a
    // replacement stays at 5000 and passes.
    if (items > caps_.max_items && items > before.items)
        return refused(no_room::kind::items, "the lyric cache is full (" + would_hold + ")");
    if (bytes > caps_.max_bytes && bytes > before.bytes)
        return refused(no_room::kind::bytes, "the lyric cache is full (" + would_hold + ")");
    // The new file stands beside the old one until the rename: the whole item needs room.
    if (!platform::keeps_reserve(dir_, text.size(), caps_.reserve))
        return refused(no_room::kind::disk, "the disk of " + dir_.string() +
                                                " keeps its reserve free (" +
                                                std::to_string(text.size()) + " bytes to write)");
    // Every refusal returns before this point, so a refused save leaves the existing file as it
    // was.
    platform::replace_file(target, text);
    return save_result(boost::system::in_place_value, std::move(item));
}

bool cache::delete_item(std::string_view item_id) {
    const fs::path p = file_of(item_id);
    std::error_code ec;
    // Tests the entry itself, so a link whose target is gone can still be deleted. A file that
    // vanishes before the removal gives false as well.
    if (!fs::exists(fs::symlink_status(p, ec)))
        return false;
    return fs::remove(p, ec) && !ec;
}

} // namespace qd::lyrics_cache
