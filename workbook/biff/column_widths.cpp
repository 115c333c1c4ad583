#include "column_widths.h"

#include "biff_strings.h"
#include "utf16_text.h"
#include "records.h"

#include <cmath>

namespace workbook::biff {

namespace {

struct KnownFont {
    const char16_t* name;
    double pixelsPerPoint;   // digit width per point of size, from its digit width at the size named
};

// Digit widths of the fonts books are usually made with: Arial and its metric twin
// 7 px at 10 pt, Calibri 7 px at 11 pt, MS P Gothic 8 px at 11 pt (the widths that
// give the familiar default columns of 64 and 72 pixels).
constexpr KnownFont kFonts[] = {
    {u"Arial", 0.7},
    {u"Liberation Sans", 0.7},
    {u"Calibri", 7.0 / 11},
    {u"Carlito", 7.0 / 11},
    {u"ＭＳ Ｐゴシック", 8.0 / 11},
    {u"MS PGothic", 8.0 / 11},
    {u"ＭＳ ゴシック", 8.0 / 11},
    {u"MS Gothic", 8.0 / 11},
};

struct Face {
    std::u16string name;
    double points = 0;
};

std::optional<Face> faceOf(const std::string& font)
{
    try {
        std::size_t at = 14;
        return Face{readShortUnicodeString(font, at), u16At(font, 0) / 20.0};
    } catch (const BiffError&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<double> digitWidth(const std::string& fontRecord)
{
    const auto face = faceOf(fontRecord);
    if (!face) return std::nullopt;
    for (const KnownFont& k : kFonts)
        if (face->name == k.name) return std::round(k.pixelsPerPoint * face->points);
    return std::nullopt;
}

std::string fontLabel(const std::string& fontRecord)
{
    const auto face = faceOf(fontRecord);
    if (!face) return "?";
    char size[16];
    std::snprintf(size, sizeof size, "%g", face->points);
    return toUtf8(face->name) + " " + size;
}

double widthScale(const std::string& sourceFont, const std::string& resultFont, bool& known)
{
    known = true;
    const auto a = faceOf(sourceFont), b = faceOf(resultFont);
    if (a && b && a->name == b->name && a->points == b->points) return 1;
    const auto da = digitWidth(sourceFont), db = digitWidth(resultFont);
    if (!da || !db || *db <= 0) {
        known = false;
        return 1;
    }
    return *da / *db;
}

} // namespace workbook::biff
