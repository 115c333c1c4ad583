#include "cells_unchanged.h"

#include "formula_rebinder.h"

namespace workbook::ooxml {

// Each test stands for one thing the cell pass (cellRewrite in worksheet_part, and
// FormulaRebinder::rewrite for each formula) could change or learn; a new one there
// needs its own test here.
bool cellsCannotChange(CopyPlan& copy, const SheetScan::Outline& outline)
{
    SourceState& st = *copy.state;
    if (copy.kind != SheetKind::Worksheet || outline.rootName.find(':') != std::string::npos) return false;
    if (!st.styles.identity || !st.sstIdentity || st.dateShift != 0 || st.dropCellMetadata) return false;
    if (!copy.tableRenames.empty() || !st.tableRenames.empty()) return false;
    if (st.hasWorkbookNames || st.pkg->workbookXml().document_element().child("externalReferences")) return false;
    for (const SheetPrefix& p : outline.prefixes)
        if (!prefixStaysAsWritten(st, p)) return false;
    return true;
}

} // namespace workbook::ooxml
