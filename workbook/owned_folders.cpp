#include "owned_folders.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace workbook {

namespace fs = std::filesystem;

namespace {

// The owner's id in "<prefix>.<pid>.XXXXXX", or 0 when the name is not of that shape.
pid_t ownerOf(std::string_view name, std::string_view prefix)
{
    if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '.') return 0;
    std::string_view rest = name.substr(prefix.size() + 1);
    const std::size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || rest.size() - dot - 1 != 6) return 0;
    long pid = 0;
    for (char c : rest.substr(0, dot)) {
        if (c < '0' || c > '9' || pid > 4194304) return 0;
        pid = pid * 10 + (c - '0');
    }
    return static_cast<pid_t>(pid);
}

bool processGone(pid_t pid)
{
    // EPERM: the id belongs to a live process of another user; never remove that.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

fs::path makeOwnedFolder(const fs::path& parent, const std::string& prefix)
{
    std::string pattern = (parent / (prefix + "." + std::to_string(::getpid()) + ".XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

void sweepOwnedFolders(const fs::path& parent, const std::string& prefix) noexcept
{
    try {
        std::error_code error;
        for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const pid_t owner = ownerOf(name, prefix);
            if (owner <= 0 || owner == ::getpid() || !processGone(owner)) continue;
            // Only our own folders: a file or a link of that name is not ours to remove.
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    } catch (...) {
    }
}

} // namespace workbook
