#pragma once
// Column widths in BIFF8 are counted in widths of a digit of the Normal style's font
// (font 0): a sheet copied into a book whose font 0 differs keeps its look only when
// its widths are rescaled by the ratio of the two fonts' digit widths.

#include <optional>
#include <string>

namespace workbook::biff {

// The width in pixels (at 96 dpi) of the widest digit of a FONT record's font, for the
// fonts the table knows; nullopt for others.
std::optional<double> digitWidth(const std::string& fontRecord);

// The FONT record's face name and size in points, for notices and comparisons.
std::string fontLabel(const std::string& fontRecord);

// Source digit width / result digit width; 1 when the fonts agree or one is unknown
// (known is then false).
double widthScale(const std::string& sourceFont, const std::string& resultFont, bool& known);

} // namespace workbook::biff
