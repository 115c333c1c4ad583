#pragma once
// The one entry point of the UNO module (brinvale_office_uno.so), looked up with
// dlsym by startOfficeApplication. It throws workbook::Error like every call of the
// object model; both sides share the C++ runtime, so exceptions cross the boundary.

#include "office_engine.h"

#define BRINVALE_OFFICE_ENTRY "brinvale_office_start"

namespace workbook::office {
using OfficeEntry = Application* (*)(const OfficeOptions& options);
}
