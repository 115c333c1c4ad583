#include "scanned_books.h"

#include <deque>
#include <mutex>

namespace workbook::biff {

namespace {

// A book whose stream alone is larger is not kept: the open reads it again.
constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;

struct Kept {
    std::filesystem::path file;
    FileIdentity identity;
    std::unique_ptr<SourceBook> book;
};

struct Store {
    std::mutex lock;
    std::deque<Kept> books;
};

Store& store()
{
    static Store s;
    return s;
}

} // namespace

void keepScannedBook(const std::filesystem::path& file, const FileIdentity& identity, std::unique_ptr<SourceBook> book)
{
    Store& s = store();
    const std::lock_guard<std::mutex> guard(s.lock);
    std::erase_if(s.books, [&](const Kept& k) { return k.file == file; });
    if (book->residentBytes() > kMaxKeptBytes) return;
    s.books.push_back({file, identity, std::move(book)});
}

void letGoOfKeptStreams()
{
    Store& s = store();
    const std::lock_guard<std::mutex> guard(s.lock);
    for (Kept& k : s.books) k.book->letGoOfStream();
}

std::unique_ptr<SourceBook> takeScannedBook(const std::filesystem::path& file)
{
    Store& s = store();
    const std::lock_guard<std::mutex> guard(s.lock);
    for (auto it = s.books.begin(); it != s.books.end(); ++it) {
        if (it->file != file) continue;
        std::unique_ptr<SourceBook> book = std::move(it->book);
        const FileIdentity then = it->identity;
        s.books.erase(it);
        FileIdentity now;
        if (!identityOf(file, now) || now != then) return nullptr;
        return book;
    }
    return nullptr;
}

void forgetScannedBooks()
{
    Store& s = store();
    const std::lock_guard<std::mutex> guard(s.lock);
    s.books.clear();
}

} // namespace workbook::biff
