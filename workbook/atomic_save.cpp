#include "atomic_save.h"

#include "error.h"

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

std::string osReason(int error) { return std::strerror(error); }

// A hidden folder of our own in the result's folder: the engine writes the result
// there under its real name (engines pick filters by extension), and rename()
// within one file system is atomic.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const fs::path& result)
    {
        std::string pattern = (result.parent_path() / (".~" + result.filename().string() + ".XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            throw Error(ErrorCode::WriteFailed, result, {}, "一時フォルダを作れません: " + osReason(errno));
        m_path = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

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

Notices saveAtomically(Workbook& workbook, const fs::path& result, FileFormat format, Replace replace,
                       const PlacementCalls& calls)
{
    TemporaryFolder temporary(result);
    const fs::path staged = temporary.path() / result.filename();
    Notices notices;
    try {
        notices = workbook.SaveAs(staged, format);
    } catch (const Error& e) {
        if (e.code() == ErrorCode::WriteFailed && e.file().filename() == result.filename()) throw Error(e.code(), result, {}, e.detail());
        throw Error(ErrorCode::WriteFailed, result, {}, e.message());
    } catch (const std::exception& e) {
        throw Error(ErrorCode::WriteFailed, result, {}, e.what());
    }
    struct stat info {};
    if (::stat(staged.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw Error(ErrorCode::WriteFailed, result, {}, "保存したファイルが見つかりません");
    flushToDisk(staged, result);
    moveIntoPlace(staged, result, replace, calls);
    flushFolder(result.parent_path());
    return notices;
}

} // namespace workbook
