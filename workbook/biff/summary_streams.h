#pragma once
// The two property-set streams every .xls carries beside its Workbook stream
// ([MS-OLEPS]): \x05SummaryInformation naming the application that wrote the file,
// and \x05DocumentSummaryInformation, here with its code page only.

#include <string>

namespace workbook::biff {

std::string summaryInformation();
std::string documentSummaryInformation();

} // namespace workbook::biff
