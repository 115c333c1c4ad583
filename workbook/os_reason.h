#pragma once
// The system's reason for a failed file operation, in words the user can act on.
// The C library's own texts are English wherever the desktop's locale has no
// translation, and name the symptom ("Read-only file system"), not what to do.

#include <string>

namespace workbook {

// "ディスクの空きが足りません" for ENOSPC, "ファイル名が長すぎます（255 バイトまで）"
// for ENAMETOOLONG, …; for an errno without a sentence of its own, a general one
// with the system's text in brackets.
std::string osReason(int error);

} // namespace workbook
