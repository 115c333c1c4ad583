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

// True when converting the Strict sources to Transitional lets the native engine
// take the whole job: the result is .xlsx, at least one source is Strict and every
// other one is Transitional. Converted sources then count as Format::Ooxml.
bool convertsStrict(FileFormat result, const std::vector<Format>& sources);

} // namespace workbook
