#pragma once
// Which engine a job needs, from the formats involved.

#include "engines.h"
#include "format_sniff.h"
#include "object_model.h"

#include <string>
#include <vector>

namespace workbook {

// What the choice needs to know of a source besides its format: for a BIFF8 book, what
// its quick scan found that the BIFF8 engine does not carry yet (workbook/biff/book_scan.h).
struct SourceFacts {
    Format format = Format::Other;
    std::vector<std::string> notCarried;   // empty: the BIFF8 engine carries the whole book
};

// The native engine when the result is .xlsx and every source is a Transitional
// OOXML package; the BIFF8 engine when the result is .xls and every source is a BIFF8
// book it carries whole; the office engine otherwise.
EngineKind chooseEngine(FileFormat result, const std::vector<SourceFacts>& sources);
// The same for sources known only by format (BIFF8 books count as carried).
EngineKind chooseEngine(FileFormat result, const std::vector<Format>& sources);

// True when converting the Strict sources to Transitional lets the native engine
// take the whole job: the result is .xlsx, at least one source is Strict and every
// other one is Transitional. Converted sources then count as Format::Ooxml.
bool convertsStrict(FileFormat result, const std::vector<Format>& sources);

} // namespace workbook
