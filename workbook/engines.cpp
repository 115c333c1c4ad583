#include "engines.h"

#include "office/office_engine.h"
#include "ooxml/native_engine.h"

namespace workbook {

std::unique_ptr<Application> Engines::start(EngineKind kind)
{
    if (kind == EngineKind::Native) return ooxml::startNativeApplication();
    return office::startOfficeApplication();
}

} // namespace workbook
