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

void moveIntoPlace(const fs::path& from, const fs::path& to, Replace replace)
{
    if (replace == Replace::Refused) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
        if (errno == EEXIST)
            throw Error(ErrorCode::WriteFailed, to, {}, "保存中に同じ名前のファイルが作られたため、上書きしませんでした");
        if (errno != EINVAL && errno != ENOSYS)
            throw Error(ErrorCode::WriteFailed, to, {}, osReason(errno));
        // A file system without RENAME_NOREPLACE: link() never replaces either.
        if (::link(from.c_str(), to.c_str()) == 0) return;
        if (errno == EEXIST)
            throw Error(ErrorCode::WriteFailed, to, {}, "保存中に同じ名前のファイルが作られたため、上書きしませんでした");
    }
    if (::rename(from.c_str(), to.c_str()) != 0) throw Error(ErrorCode::WriteFailed, to, {}, osReason(errno));
}

} // namespace

Notices saveAtomically(Workbook& workbook, const fs::path& result, FileFormat format, Replace replace)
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
    moveIntoPlace(staged, result, replace);
    flushFolder(result.parent_path());
    return notices;
}

} // namespace workbook
