#include "office_engine.h"

#include "../error.h"

namespace workbook::office {

std::unique_ptr<Application> startOfficeApplication(const OfficeOptions&)
{
    throw Error(ErrorCode::EngineMissing, {}, {}, "office engine not built yet");
}

} // namespace workbook::office
