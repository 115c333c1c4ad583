#include "engines.h"

#include "biff/biff_application.h"
#include "office/office_engine.h"
#include "ooxml/native_engine.h"

namespace workbook {

std::unique_ptr<Application> Engines::start(EngineKind kind)
{
    if (kind == EngineKind::Native) return ooxml::startNativeApplication();
    if (kind == EngineKind::Biff8) return biff::startBiffApplication();
    return office::startOfficeApplication();
}

} // namespace workbook
