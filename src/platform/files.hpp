#pragma once
// Whole-file replacement that never leaves a half-written file: the text goes to a temporary
// file in the target's directory, reaches the disk, and is renamed over the target. Any thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qd::platform {

// Creates or replaces `target` with `content` (mode 0666 less the umask, like a plain create).
// On failure the target is left as it was, the temporary file is removed, and
// std::filesystem::filesystem_error is thrown.
void replace_file(const std::filesystem::path& target, std::string_view content);

// `count` random lower-case hexadecimal digits: names of temporary files, new item ids.
std::string random_hex(std::size_t count);

} // namespace qd::platform
