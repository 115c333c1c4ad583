#pragma once
// Temporary folders that name the process that made them. A process killed by a
// signal runs no destructor, so its folders stay behind; since each carries its
// owner's id, a later run can tell a leftover from a folder still in use and
// remove it.

#include <filesystem>
#include <string>

namespace workbook {

// Makes a private folder (mode 0700) in parent named prefix + "." + this process's
// id + "." + six random characters. Returns its path, or an empty path with errno set.
std::filesystem::path makeOwnedFolder(const std::filesystem::path& parent, const std::string& prefix);

// Removes every folder in parent whose name is prefix + "." + id + "." + six
// characters and whose process id belongs to no running process. A folder of a live
// process (ours or another's) is left alone. Never throws.
void sweepOwnedFolders(const std::filesystem::path& parent, const std::string& prefix) noexcept;

} // namespace workbook
