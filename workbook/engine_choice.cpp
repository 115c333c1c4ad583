#include "engine_choice.h"

#include <algorithm>

namespace workbook {

EngineKind chooseEngine(FileFormat result, const std::vector<Format>& sources)
{
    // Strict OOXML not converted (see convertsStrict) and every compound file go to
    // the office engine, which reads them.
    const bool allTransitional = std::all_of(sources.begin(), sources.end(), [](Format f) { return f == Format::Ooxml; });
    return result == FileFormat::Xlsx && allTransitional ? EngineKind::Native : EngineKind::Office;
}

bool convertsStrict(FileFormat result, const std::vector<Format>& sources)
{
    const auto readable = [](Format f) { return f == Format::Ooxml || f == Format::OoxmlStrict; };
    return result == FileFormat::Xlsx && std::all_of(sources.begin(), sources.end(), readable)
        && std::any_of(sources.begin(), sources.end(), [](Format f) { return f == Format::OoxmlStrict; });
}

} // namespace workbook
