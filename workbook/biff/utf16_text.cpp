#include "utf16_text.h"

#include <QString>

namespace workbook::biff {

std::string toUtf8(std::u16string_view text)
{
    return QString::fromUtf16(text.data(), qsizetype(text.size())).toStdString();
}

std::u16string toUtf16(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).toStdU16String();
}

} // namespace workbook::biff
