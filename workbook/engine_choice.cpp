#include "engine_choice.h"

#include <algorithm>

namespace workbook {

EngineKind chooseEngine(FileFormat result, const std::vector<SourceFacts>& sources)
{
    // Strict OOXML not converted (see convertsStrict), BIFF5/7 books, other compound
    // files and BIFF8 books holding what the BIFF8 engine does not carry go to the
    // office engine, which reads them.
    const auto is = [&](Format f) {
        return std::all_of(sources.begin(), sources.end(), [f](const SourceFacts& s) { return s.format == f; });
    };
    if (result == FileFormat::Xlsx) return is(Format::Ooxml) ? EngineKind::Native : EngineKind::Office;
    const bool carried = std::all_of(sources.begin(), sources.end(), [](const SourceFacts& s) { return s.notCarried.empty(); });
    return is(Format::Biff8) && carried && !sources.empty() ? EngineKind::Biff8 : EngineKind::Office;
}

EngineKind chooseEngine(FileFormat result, const std::vector<Format>& sources)
{
    std::vector<SourceFacts> facts;
    for (Format f : sources) facts.push_back({f, {}});
    return chooseEngine(result, facts);
}

bool convertsStrict(FileFormat result, const std::vector<Format>& sources)
{
    const auto readable = [](Format f) { return f == Format::Ooxml || f == Format::OoxmlStrict; };
    return result == FileFormat::Xlsx && std::all_of(sources.begin(), sources.end(), readable)
        && std::any_of(sources.begin(), sources.end(), [](Format f) { return f == Format::OoxmlStrict; });
}

} // namespace workbook
