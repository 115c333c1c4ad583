#pragma once
// Whether the plan alone proves that a copied worksheet's cells come out as they
// stand in its source, so that learning how the copy changes needs no pass over
// them: what the scan of the part kept (its outline, see SheetScan) stands in.

#include "copy_plan.h"
#include "package_check.h"

namespace workbook::ooxml {

// True only when nothing that rewrites cells, or learns from them, can apply to
// the copy: its book's style and string indexes are the result's, its dates count
// from the result's epoch, its cell metadata comes along, no table of its book is
// renamed, its book has neither workbook-scoped names (which come along as cells
// use them) nor external books, every sheet prefix its formulas hold stays as
// written (prefixStaysAsWritten), and its root is unprefixed (such a part is read
// again, renamed). False for every sheet but a worksheet.
bool cellsCannotChange(CopyPlan& copy, const SheetScan::Outline& outline);

} // namespace workbook::ooxml
