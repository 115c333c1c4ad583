#pragma once
// Who a file is, by device, inode, size and change times: what a book read earlier
// is checked against before its file is read again for it.

#include <filesystem>

namespace workbook::biff {

// Taken before a file is read: when the file changes afterwards, so does this.
struct FileIdentity {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified = 0, changed = 0;   // nanoseconds
    bool operator==(const FileIdentity&) const = default;
};

// False when the file cannot be looked at.
bool identityOf(const std::filesystem::path& file, FileIdentity& out);

} // namespace workbook::biff
