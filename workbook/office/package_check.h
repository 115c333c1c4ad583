#pragma once
// What an OOXML package must pass before the office may read it: the same bounds
// the native engine keeps. The office would read a package with bad checksums
// without a word, and expand what a document type declaration defines.

#include <filesystem>

namespace workbook::office {

// Throws Error{Corrupt} for a zip that cannot be read to its end with good
// checksums, or an XML part that declares a document type or entities;
// Error{TooLarge} beyond the size and compression-ratio bounds. A file that is not
// a zip is left to the office.
void checkPackage(const std::filesystem::path& path);

} // namespace workbook::office
