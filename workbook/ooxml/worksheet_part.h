#pragma once
// Copied worksheets. Their cells are rewritten token by token (sheet_stream), the
// rest of the part as a small document (sheet_shell); a sheet that needs no
// change at all is copied still compressed and never comes here.

#include "copy_plan.h"
#include "formula_rebinder.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace workbook::ooxml {

namespace ct {
constexpr const char* worksheet = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
} // namespace ct

// Analysis (write false: only changed is set, to whether the part would change),
// reading the part in chunks, or only the shell its scan kept when the plan proves
// its cells unchanged (cellsCannotChange); and the whole part read at once to
// write a worksheet whose root is prefixed.
// selected: the result's active sheet. Throws Error{Corrupt} naming the sheet
// when the part is not well-formed.
std::string renderWorksheet(CopyPlan& copy, bool selected, FormulaRebinder& rebinder, bool write, bool& changed);
// Reading the part in chunks and handing the result to sink a chunk at a time, so
// that neither is held whole: the head (up to sheetData) and the tail are
// rewritten as small documents of their own, sheetData token by token in between.
// False, with nothing handed over, when the part cannot go this way (a prefixed
// root, no sheetData): renderWorksheet then writes it.
bool renderWorksheetStreaming(CopyPlan& copy, bool selected, FormulaRebinder& rebinder, const std::function<void(std::string_view)>& sink);

// The sheet a result holds in place of one that has no source: empty, with the
// blank workbook's margins.
std::string blankWorksheetXml(bool selected);

} // namespace workbook::ooxml
