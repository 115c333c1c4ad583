#pragma once
// Reading the names of the files that lie directly in one folder.

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

struct FolderListing {
    bool found = false;   // the folder could be opened
    QStringList names;    // its files (no subfolders), in name order; empty unless ok()
    // The same files' names as the file system holds them, in the same order. They
    // differ from names only for a name that is not valid UTF-8 (a Shift_JIS name from
    // another system): names shows it readably, bytes opens it.
    std::vector<std::string> bytes;
    std::string reason;   // why it could not be read, in Japanese; empty when it could
    bool ok() const { return found && reason.empty(); }
};

// Never throws: a folder that has gone, is not a folder or cannot be read gives
// found == false or a reason.
FolderListing readFolderFiles(const QString& folder);

// The absolute, clean form of a path: no trailing "/" except for the root "/".
QString absoluteFolderPath(const QString& path);

// The order in which the file system the tool was first made for lists a folder:
// UTF-16 code unit by code unit, each mapped to upper case, then exact order.
// The list order is the merge order, so it must not depend on the directory's
// arbitrary order.
bool nameOrderLess(const QString& a, const QString& b);
