#include "engine_choice.h"

#include <algorithm>

namespace workbook {

EngineKind chooseEngine(FileFormat result, const std::vector<Format>& sources)
{
    // Strict OOXML and every compound file go to the office engine, which reads them.
    const bool allTransitional = std::all_of(sources.begin(), sources.end(), [](Format f) { return f == Format::Ooxml; });
    return result == FileFormat::Xlsx && allTransitional ? EngineKind::Native : EngineKind::Office;
}

} // namespace workbook
