#pragma once
// The books the engine choice has just read (scanBook), kept for the job's own open of
// the same files, so that a job reads and parses each source once, not twice. A book
// is handed out only while its file is, by device, inode, size and change times, the
// one that was read; else the open reads it again.

#include "book_reader.h"
#include "file_identity.h"

#include <filesystem>
#include <memory>

namespace workbook::biff {

// Keeps book (read from file while it was identity), unless its stream alone is a few
// hundred megabytes.
void keepScannedBook(const std::filesystem::path& file, const FileIdentity& identity, std::unique_ptr<SourceBook> book);
// The kept books let go of their streams (each reads its own again when a save needs
// it): called before another book is read, so that a merge of several large books
// holds one stream at a time, not every one of them whole for the whole job. The
// newest keeps its own, and a save of several books starts with it.
void letGoOfKeptStreams();
// The book kept for file when the file is still the one read; nullptr otherwise.
std::unique_ptr<SourceBook> takeScannedBook(const std::filesystem::path& file);
// Lets every kept book go: the job has opened what it needs (or another engine took it).
void forgetScannedBooks();

} // namespace workbook::biff
