#include "native_engine.h"

#include "../error.h"

namespace workbook::ooxml {

PackageProbe probePackage(const std::filesystem::path&)
{
    return {PackageKind::NotSpreadsheet, "not implemented"};
}

std::unique_ptr<Application> startNativeApplication()
{
    throw Error(ErrorCode::EngineMissing, {}, {}, "native engine not built yet");
}

} // namespace workbook::ooxml
