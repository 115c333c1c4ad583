#pragma once
// Writes a result .xls: the sheets of the plan, each a copy of a source sheet or the new
// workbook's blank sheet, with the globals merged from their books.

#include "../object_model.h"
#include "reference_tables.h"

#include <filesystem>
#include <vector>

namespace workbook::biff {

// Writes path (the caller makes the save atomic). Throws Error{WriteFailed} naming path
// when it cannot be written, Error{Corrupt} naming the source whose records are broken.
Notices writeBook(const std::vector<ResultSheet>& sheets, const std::filesystem::path& path);

} // namespace workbook::biff
