#pragma once
// Writes a planned workbook as a new OOXML package: the copied sheets with every
// part they need, styles and shared strings merged, references rebound.

#include "native_application.h"

#include <filesystem>
#include <vector>

namespace workbook::ooxml {

// Throws Error{WriteFailed} (or a more precise code) when path could not be written;
// returns what the result could not carry.
Notices writeWorkbook(const std::vector<PlannedSheet>& sheets, const std::filesystem::path& path);

} // namespace workbook::ooxml
