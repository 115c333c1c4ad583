#pragma once
// The one check every OOXML source passes before either engine reads it, so that
// a file is accepted or refused alike whichever generation the user chose: the zip
// read to its end with good checksums, within one table of bounds (ZipLimits:
// sizes, compression ratio, entry count), safe and unique part names, every XML
// part well-formed and free of document type declarations, and every sheet the
// workbook lists present. The office would read a broken package without a word
// ("repairing" a cut or missing sheet into a shorter one) and expand what a
// document type declaration defines.

#include <filesystem>

namespace workbook::ooxml {

// Throws Error naming file: Corrupt for a broken zip, a bad checksum, an unsafe
// or repeated part name, an XML part that is not well-formed or declares a
// document type (the reason names the part), or a missing sheet part; TooLarge
// beyond the bounds; Encrypted for encrypted entries; NotAWorkbook and the like
// for what is no zip (ZipPackage's own refusals).
void checkPackage(const std::filesystem::path& file);

} // namespace workbook::ooxml
