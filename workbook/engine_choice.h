#pragma once
// Which engine a job needs, from the formats involved.

#include "engines.h"
#include "format_sniff.h"
#include "object_model.h"

#include <vector>

namespace workbook {

// The native engine when the result is .xlsx and every source is a Transitional
// OOXML package; the office engine otherwise.
EngineKind chooseEngine(FileFormat result, const std::vector<Format>& sources);

} // namespace workbook
