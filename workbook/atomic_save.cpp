#include "atomic_save.h"

#include "error.h"
#include "os_reason.h"
#include "owned_folders.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace workbook {

namespace fs = std::filesystem;

namespace {


// The hidden folders a save makes in the result's folder start with this, then the
// result's name: ".~新ExcelFile.xls.<pid>.XXXXXX".
constexpr const char* kSavePrefix = ".~";

// A hidden folder of our own in the result's folder: the engine writes the result
// there under its real name (engines pick filters by extension), and rename()
// within one file system is atomic.
fs::path makeTemporaryFolder(const fs::path& result)
{
    fs::path folder = makeOwnedFolder(result.parent_path(), kSavePrefix + result.filename().string());
    if (folder.empty())
        throw Error(ErrorCode::WriteFailed, result, {}, "保存先のフォルダに書き込めません: " + osReason(errno));
    return folder;
}

void removeFolder(const fs::path& folder) noexcept
{
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
}

// fsync on a read-only descriptor is enough on Linux: it flushes the inode's data.
void flushToDisk(const fs::path& path, const fs::path& result)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(ErrorCode::WriteFailed, result, {}, "保存したファイルを開けません: " + osReason(errno));
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0 && error != EINVAL) throw Error(ErrorCode::WriteFailed, result, {}, "ディスクに書き込めません: " + osReason(error));
}

void flushFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;   // the rename is done; a folder we cannot sync is no reason to report failure
    ::fsync(fd);
    ::close(fd);
}

[[noreturn]] void appeared(const fs::path& to)
{
    throw Error(ErrorCode::WriteFailed, to, {}, "保存中に同じ名前のファイルが作られたため、上書きしませんでした");
}

[[noreturn]] void cannotPlace(const fs::path& to, int error)
{
    throw Error(ErrorCode::WriteFailed, to, {}, "保存先にファイルを置けません: " + osReason(error));
}

// Renames from over a placeholder of our own at to. The placeholder is created
// exclusively, so whatever stood at to, or appears there before it, stays and the
// save fails; once it is ours, rename() replaces only our own empty file. The cost:
// while the rename is pending an empty file stands at the result's name, and should
// the process die in between, it stays there (never a source: the jobs refuse a
// result that is one). On failure the placeholder is removed if it is still ours.
void renameOverPlaceholder(const fs::path& from, const fs::path& to, const PlacementCalls& calls)
{
    const int fd = calls.createExclusive(to.c_str());
    if (fd < 0) {
        if (errno == EEXIST) appeared(to);
        cannotPlace(to, errno);
    }
    struct stat ours {};
    const bool known = ::fstat(fd, &ours) == 0;
    ::close(fd);
    if (calls.rename(from.c_str(), to.c_str()) == 0) return;
    const int error = errno;
    struct stat now {};
    if (known && ::lstat(to.c_str(), &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino && now.st_size == 0)
        ::unlink(to.c_str());
    cannotPlace(to, error);
}

// Refused: three ways that never replace a file, the first the file system has.
// renameat2(RENAME_NOREPLACE) is atomic; link() is too (the staged name goes with
// the temporary folder); a file system without hard links (FAT, some network
// shares) gets the exclusive placeholder. A plain rename is never the fallback: it
// would replace a file that appeared meanwhile, the case Refused exists for.
void moveIntoPlace(const fs::path& from, const fs::path& to, Replace replace, const PlacementCalls& calls)
{
    if (replace == Replace::Allowed) {
        if (calls.rename(from.c_str(), to.c_str()) != 0) cannotPlace(to, errno);
        return;
    }
    if (calls.renameNoReplace(from.c_str(), to.c_str()) == 0) return;
    if (errno == EEXIST) appeared(to);
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) cannotPlace(to, errno);
    if (calls.link(from.c_str(), to.c_str()) == 0) return;
    if (errno == EEXIST) appeared(to);
    renameOverPlaceholder(from, to, calls);
}

int systemRenameNoReplace(const char* from, const char* to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }
int systemLink(const char* from, const char* to) { return ::link(from, to); }
int systemRename(const char* from, const char* to) { return ::rename(from, to); }
int systemCreateExclusive(const char* path) { return ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644); }

} // namespace

const PlacementCalls& systemPlacementCalls()
{
    static const PlacementCalls calls{systemRenameNoReplace, systemLink, systemRename, systemCreateExclusive};
    return calls;
}

StagedResult::StagedResult(Workbook& workbook, const fs::path& result, FileFormat format)
    : m_result(result), m_folder(makeTemporaryFolder(result)), m_staged(m_folder / result.filename())
{
    try {
        try {
            m_notices = workbook.SaveAs(m_staged, format);
        } catch (const Error& e) {
            if (e.code() == ErrorCode::WriteFailed && e.file().filename() == result.filename()) throw Error(e.code(), result, {}, e.detail());
            // The engine lost its instance: the job must know, to start another.
            if (e.code() == ErrorCode::EngineTimeout || e.code() == ErrorCode::EngineFailed) throw Error(e.code(), result, {}, e.detail());
            throw Error(ErrorCode::WriteFailed, result, {}, e.message());
        } catch (const std::exception& e) {
            throw Error(ErrorCode::WriteFailed, result, {}, e.what());
        }
        struct stat info {};
        if (::stat(m_staged.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            throw Error(ErrorCode::WriteFailed, result, {}, "保存したファイルが見つかりません");
        flushToDisk(m_staged, result);
    } catch (...) {
        removeFolder(m_folder);
        throw;
    }
}

StagedResult::~StagedResult() { removeFolder(m_folder); }

void StagedResult::commit(Replace replace, const PlacementCalls& calls)
{
    moveIntoPlace(m_staged, m_result, replace, calls);
    flushFolder(m_result.parent_path());
}

Notices saveAtomically(Workbook& workbook, const fs::path& result, FileFormat format, Replace replace,
                       const PlacementCalls& calls)
{
    StagedResult staged(workbook, result, format);
    staged.commit(replace, calls);
    return staged.notices();
}

void sweepAbandonedSaves(const fs::path& folder) noexcept
{
    // The prefix of every save's folder is ".~" and the result's name; the results a
    // job writes are few and known, but a leftover may be of any earlier result.
    try {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(kSavePrefix, 0) != 0) continue;
            // ".~<result>.<pid>.XXXXXX": the owner's prefix is all before the last two dots.
            const std::size_t last = name.rfind('.');
            if (last == std::string::npos || last == 0) continue;
            const std::size_t second = name.rfind('.', last - 1);
            if (second == std::string::npos || second < 2) continue;
            sweepOwnedFolders(folder, name.substr(0, second));
        }
    } catch (...) {
    }
}

} // namespace workbook
