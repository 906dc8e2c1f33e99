#pragma once
// The configuration document: defaults, schema, the file "config.json" beside the program, load
// over the defaults, atomic save with a "config_changed" event, dotted-path access. Every load
// looks at the file: the parsed document is reused only while the file is provably the same
// one, so an outside edit is seen at the next load. One store per application; its one lock
// serialises load-change-save sequences across the threads that save, and each save's event
// leaves before the next writer's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

namespace qd::events {
class bus;
}

namespace qd::config {

using json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_LYRICS_FONT = "PingFang SC";
inline constexpr const char* DEFAULT_REMOTE_SERVER_URL = "https://relay.qd.example";

// The most text a stored configuration may take once written: readers parse the whole file on
// every use, and the indentation of a deep value grows with the square of its depth.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 1024 * 1024;

// A document that is not written: nested deeper than util::MAX_JSON_DEPTH (the file could not
// be read back, since stored files are read with that limit) or longer than the limit its writer
// gave. Nothing is written when it is thrown.
class document_refused : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The default document; its media directories follow the user data directory as it is now.
json default_config();
const json& config_schema();
const std::vector<std::string>& mood_keys();

std::filesystem::path get_user_data_dir();
// Directory holding the executable, symbolic links resolved.
std::filesystem::path program_dir();
// "config.json" in the program directory.
std::filesystem::path default_config_path();

// Objects merge member by member; every other value of the override replaces the base's.
json deep_merge(const json& base, const json& override_doc);
// The value at a dotted path of a given document; nullopt when a step is missing, a value on
// the way is not an object, or the value is null. Reads no file.
std::optional<json> get_path(std::string_view dotted, const json& cfg);
// Sets the value at a dotted path of a given document: missing or non-object steps on the way
// become empty objects. Reads and writes no file.
void set_in(json& doc, std::string_view dotted, json value);
// Why a document is not written (the text of document_refused).
struct refused {
    std::string reason;
};
// JSON in the stored form: two-space indent, raw UTF-8, floats with a fraction, no trailing
// newline; refused for a document nested deeper than util::MAX_JSON_DEPTH, or whose text would
// pass `max_bytes` (the writing stops there).
boost::system::result<std::string, refused> write_document(const json& doc,
                                                           std::size_t max_bytes = SIZE_MAX);
// The same, throwing document_refused for a refused document.
std::string dump_document(const json& doc, std::size_t max_bytes = SIZE_MAX);
void replace_with_retry(const std::filesystem::path& src, const std::filesystem::path& dst);

class store {
public:
    // Publishes "config_changed" on `bus` after every save.
    store(std::filesystem::path path, events::bus& bus, json defaults = default_config());
    store(const store&) = delete;
    store& operator=(const store&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const json& defaults() const { return defaults_; }

    // The stored file merged over the defaults (legacy effect keys moved first); the defaults
    // when the file is unusable; the defaults, saved, when it is missing. Any thread.
    json load();
    // What load() would give, when the last read of the file still vouches for it after one
    // stat: no read, parse or write, and no copy of the document, so cheap enough for the loop.
    // `generation` differs whenever the document may. nullopt when load() has more to do (the
    // file changed, is missing or unusable, or was read too soon after a change). Any thread.
    struct cached_doc {
        std::uint64_t generation = 0;
        std::shared_ptr<const json> doc;
    };
    std::optional<cached_doc> peek() const;
    // Writes the whole document through a temporary file and one rename, then publishes
    // "config_changed" with the document as load() reads it back and the next revision. Throws
    // on a failed write (nothing published then), document_refused for a document too deep or
    // longer than MAX_DOCUMENT_BYTES once written. Any thread.
    void save(const json& cfg);
    // Once at start, before any other use: removes the temporary files (".config.*.json.tmp")
    // that a process stopped in the middle of a save left beside the file, and reports in one
    // log line a present file that load() cannot use, which then gives the defaults until the
    // first save keeps it aside.
    void check_at_start();
    // get_path over a fresh load().
    std::optional<json> get_path(std::string_view dotted);
    // The stored file merged over the defaults, like load(), but never written: a missing file
    // reads as the defaults. For a reader that must not save: the serial receiver, which reads
    // its settings on the loop, where a save's syncs would hold every request. Any thread.
    json read();
    std::optional<json> read_path(std::string_view dotted);
    // Sets one value (missing or non-object steps become objects) in a fresh load(), or in
    // `cfg`, and saves; the result is the document as load() reads it back.
    json set_path(std::string_view dotted, json value);
    json set_path(std::string_view dotted, json value, const json& cfg);

    // One load-change-save under the lock, reading the file once: `edit` changes the loaded
    // document in place (and calls nothing of the store). "config_changed" is published before
    // the lock is released; events published by the caller after update() returns follow it.
    struct change {
        json before; // as loaded
        json after;  // as load() reads it back after the save
    };
    change update(const std::function<void(json& doc)>& edit);
    // update() of a document that comes from outside: one the store will not write (too deep or
    // too long) is handed back as its refusal, with nothing written or published; a failed
    // write still throws.
    boost::system::result<change, refused>
    checked_update(const std::function<void(json& doc)>& edit);

    // The store's lock held across several loads and saves, so that no writer undoes another's
    // change and no reader under a hold of its own sees them half done. While it is held, the
    // thread uses the store through it alone (the lock is not re-entrant). The events of its
    // saves leave, in order, when it ends.
    class hold {
    public:
        explicit hold(store& s);
        ~hold();
        hold(const hold&) = delete;
        hold& operator=(const hold&) = delete;

        json load();
        void save(const json& cfg);
        json set_path(std::string_view dotted, json value, const json& cfg);

    private:
        friend class store;
        // load(); `usable` (when given) turns true when the stored file was read and used.
        json load_noting(bool* usable);
        // Writes the document and returns it as load() would read it back; queues its event.
        // `known_usable`: the file in place was just read and used, under this hold.
        json write(const json& cfg, bool known_usable = false);
        // The same with the document already in its stored form.
        json write_text(const std::string& text, bool known_usable);

        store& s_;
        std::unique_lock<std::mutex> lk_;
        std::vector<json> pending_; // the events of this hold's saves
    };
    hold update_lock() { return hold(*this); }

private:
    std::filesystem::path path_;
    json defaults_;
    events::bus& bus_;
    // Writers take turns: the loop (discovery, the player API), the workers (the configuration
    // API and the other routes) and the display's tool threads all save.
    std::mutex mu_;
};

} // namespace qd::config
