#pragma once
// What a file is, judged by its bytes, never by its name.

#include <filesystem>
#include <string>

namespace workbook {

enum class Format {
    Missing,          // no such file
    Unreadable,       // exists but cannot be read
    Empty,            // 0 bytes
    Ooxml,            // a zip holding a Transitional SpreadsheetML package
    OoxmlStrict,      // a zip holding a Strict SpreadsheetML package
    Zip,              // a zip, but no SpreadsheetML package inside (or a broken one)
    EncryptedOoxml,   // a compound file holding EncryptedPackage
    Biff8,            // a compound file whose Workbook stream starts with a BIFF8 workbook BOF
    EncryptedBiff,    // Biff8 whose globals hold FILEPASS (XOR or RC4) before the first sheet
    CompoundFile,     // any other compound file (BIFF5/7 in a Book stream, …), or a broken one
    Other,            // anything else (text, html, BIFF without a container, …)
};

struct Sniff {
    Format format = Format::Other;
    std::string why;   // the technical reason for Missing / Unreadable / Zip / a damaged CompoundFile
    bool damaged = false;  // Zip: the archive itself is broken (truncated, no central directory);
                           // CompoundFile: a chain or the directory is broken
};

Sniff sniff(const std::filesystem::path& file);

// Throws the Error that names file and says why no engine can open it (NotFound,
// AccessDenied, Empty, Encrypted, Corrupt, NotAWorkbook); returns for Ooxml,
// OoxmlStrict, Biff8 and an undamaged CompoundFile.
void requireWorkbook(const Sniff& found, const std::filesystem::path& file);

} // namespace workbook
