#include "file_identity.h"

#include <sys/stat.h>

namespace workbook::biff {

bool identityOf(const std::filesystem::path& file, FileIdentity& out)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return false;
    out.device = info.st_dev;
    out.inode = info.st_ino;
    out.size = static_cast<unsigned long long>(info.st_size);
    out.modified = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    out.changed = static_cast<long long>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    return true;
}

} // namespace workbook::biff
