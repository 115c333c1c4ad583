#pragma once
// BIFF8 keeps text as UTF-16; the object model and the notices speak UTF-8.

#include <string>
#include <string_view>

namespace workbook::biff {

std::string toUtf8(std::u16string_view text);
std::u16string toUtf16(std::string_view utf8);

} // namespace workbook::biff
