#pragma once
// The one writer of the service's stored files (configuration, logo layout, lyric cache items,
// uploads, debug-log day files). A file is written under a temporary name in its directory, its
// data reaches the disk, it is renamed over its name, and then the directory reaches the disk,
// so that a power cut at any point leaves the old file or the new one whole, and a file once
// answered for stays. Files that only grow (the debug logs) are synced when one is finished.
// Also the disk's reserve, which every writer a page can drive keeps free.
// Any thread; one object at a time on one thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qd::platform {

// How a temporary file is named: prefix + random hexadecimal digits + suffix, in the target's
// directory. Whoever removes the temporaries an ended process left matches these. With no
// random digits the name is fixed, and a file left under it is emptied and reused: only for a
// writer whose saves never overlap.
struct temp_name {
    std::string prefix;
    std::string suffix = ".tmp";
    std::size_t random_digits = 12;
};

// The permissions of a new file: `mode` less the umask, or exactly `mode` when `exact`.
struct file_mode {
    mode_t mode = 0666;
    bool exact = false;
};

// A new file of `name`'s form in `dir`, created exclusively, owner-only, open for reading and
// writing, for data that is never put in place (an archive sent once and dropped): the caller
// closes the descriptor and removes the name. Whoever removes the temporaries an ended process
// left matches the same form. Throws filesystem_error.
int create_temporary(const std::filesystem::path& dir, const temp_name& name,
                     std::filesystem::path& created);

// The room a disk keeps free whatever a page makes the service write there (uploads, debug-log
// lines, lyric items, export archives), so that a save of the settings, which is not held to
// it, always fits: the smaller of `most` and `share` of the file system's size (a small disk
// still takes writes).
struct disk_reserve {
    std::uint64_t most = 256 * 1024 * 1024;
    double share = 0.05;
};

// Whether `dir`'s file system still has at least the reserve free once `bytes` more are
// written there, by the room an unprivileged writer has. Throws filesystem_error when the file
// system cannot be asked.
bool keeps_reserve(const std::filesystem::path& dir, std::uint64_t bytes,
                   const disk_reserve& reserve = {});

// A new file under a temporary name, written in pieces and put in place whole by commit().
// Dropped without a commit, or after a failed one, it is removed. Every failure throws
// std::filesystem::filesystem_error with the system's error code.
class staged_file {
public:
    staged_file(const std::filesystem::path& dir, const temp_name& name, file_mode mode = {});
    ~staged_file();
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    void write(std::string_view bytes);
    // The pieces one after the other, gathered into as few system calls as the kernel allows.
    void write(std::span<const std::string_view> pieces);
    // Starts the write-back of what was written since the last call, without waiting: the sync
    // of the commit then has little left to do.
    void start_writeback();
    // The data on the disk and the file closed; commit() does it when it was not done.
    void sync();
    // sync(), then renamed over `target` (replacing a file there, or with `replace` false
    // failing with EEXIST when the name is taken), then the directory synced. A file system
    // without no-replace renames gets a hard link and the temporary name's removal instead;
    // one without hard links too refuses a commit without `replace` (ENOTSUP).
    void commit(const std::filesystem::path& target, bool replace = true);
    // Closed and removed now.
    void discard();

    const std::filesystem::path& temp_path() const { return tmp_; }
    std::uint64_t size() const { return written_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path tmp_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;
    bool committed_ = false;
};

struct replace_options {
    file_mode mode;
    // Default: "." + the target's file name + "." as the prefix, ".tmp" as the suffix.
    std::optional<temp_name> name;
};

// Creates or replaces `target` with `content` through a staged file.
void replace_file(const std::filesystem::path& target, std::string_view content,
                  const replace_options& options = {});

// The writer's last step for a file whose data is on the disk already: renamed over `dst`
// (or, with `replace` false, to a name that is free, as commit() does), then the directory of
// `dst` synced. Throws filesystem_error; one attempt.
void rename_into_place(const std::filesystem::path& src, const std::filesystem::path& dst,
                       bool replace = true);

// The directory's entries on the disk (a created, renamed or removed name).
void sync_directory(const std::filesystem::path& dir);

// Appends to one file at a time, named by the caller (a day's log file), created with mode 0644
// less the umask when missing; a symbolic link in its place is refused (ELOOP). When the name
// differs from the last append's (a new day, or the first append of the process), the file left
// behind is synced (a failure there is passed over: it belongs to no request), and after the
// append the new file and its directory entry are synced; appends in between are left to the
// system's write-back. Throws filesystem_error; what was written before a failure stays.
class rotating_appender {
public:
    void append(const std::filesystem::path& file, std::string_view text);

private:
    std::filesystem::path current_; // synced, with its directory entry
};

// `count` random lower-case hexadecimal digits from the system's random source: the names of
// temporary files and of new items.
std::string random_hex(std::size_t count);

// For tests: each step the writers ask of the disk, right after it succeeded, with the file it
// concerns (a rename names its target). An empty observer stops the reports.
enum class disk_step { sync_file, rename, sync_directory };
using disk_step_observer = std::function<void(disk_step, const std::filesystem::path&)>;
void observe_disk_steps(disk_step_observer observer);

// For tests: the calls of a rename without replacing, each asked of `fault` first, which gives
// the errno that call then fails with as a file system without it would (EINVAL for the
// no-replace rename, EPERM for a hard link), or 0 to make it. An empty one stops the faults.
enum class disk_call { rename_no_replace, link, unlink };
using disk_fault = std::function<int(disk_call)>;
void inject_disk_faults(disk_fault fault);

} // namespace qd::platform
