/*
 * Lists the regular files directly inside a folder, sorted by nameOrderLess, and turns paths into
 * absolute, clean ones. Errors travel as std::error_code and end up as a Japanese sentence in the
 * result. Display names and raw bytes are gathered as pairs and split into two parallel lists only
 * after sorting, so an index means the same file in both.
 */
#include "folder_listing.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

std::string reasonFor(const std::error_code& ec)
{
    if (ec == std::errc::no_such_file_or_directory)
        return "フォルダがありません";
    if (ec == std::errc::not_a_directory)
        return "フォルダではありません";
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return "読み取りの権限がありません";
    return "読み取れません（" + ec.message() + "）";
}

} // namespace

FolderListing readFolderFiles(const QString& folder)
{
    FolderListing listing;
    const fs::path dir(folder.toStdString());
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        listing.reason = reasonFor(ec);
        return listing;
    }
    listing.found = true;
    std::vector<std::pair<QString, std::string>> files;
    // A failed increment sets ec and makes the iterator equal to end, so the loop stops and the
    // check after it returns without the partial list.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        // Links to files count as files, as they open as files.
        if (it->is_regular_file(typeError)) {
            std::string bytes = it->path().filename().string();
            files.emplace_back(QString::fromUtf8(bytes), std::move(bytes));
        }
    }
    if (ec) {
        listing.reason = reasonFor(ec);
        return listing;
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return nameOrderLess(a.first, b.first); });
    for (auto& [text, bytes] : files) {
        listing.names.append(text);
        listing.bytes.push_back(std::move(bytes));
    }
    return listing;
}

QString absoluteFolderPath(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool nameOrderLess(const QString& a, const QString& b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        // "a10" sorts before "B2" as case is ignored here, and before "a2" as digits compare as
        // characters, not as numbers.
        const char32_t x = QChar::toUpper(char32_t(a.at(i).unicode()));
        const char32_t y = QChar::toUpper(char32_t(b.at(i).unicode()));
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    // Reached only by names equal apart from case: "A" comes before "a".
    return a < b;
}
