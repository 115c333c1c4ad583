#pragma once
// Small books for the seeds of the engine harnesses, built with the tests' builders:
// each carries one of the parts of a book the engine reads beyond cells (pivot caches,
// embedded objects and ActiveX controls, macro and dialog sheets with their buttons,
// charts with picture fills, extended colours with a theme package, conditional
// formats).

#include "support/biff_builder.h"
#include "support/biff_drawing_builder.h"
#include "support/biff_fixtures.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fuzz {

using namespace biffbuild;

inline Bytes rec(unsigned id, const Bytes& data)
{
    Bytes b;
    record(b, id, data);
    return b;
}

inline Bytes u16s(std::initializer_list<unsigned> values)
{
    Bytes b;
    for (unsigned v : values) put16(b, v);
    return b;
}

// A pivot table on sheet Other over Data!A1:B5, its cache in _SX_DB_CUR/0001 with two
// fields and their items, as test_biff_pivots lays the records out.
inline Book pivotBook()
{
    Book b;
    Sheet& data = b.addSheet("Data");
    data.cells = {Cell::label(0, 0, "Fruit"), Cell::label(0, 1, "Qty")};
    for (unsigned r = 1; r < 5; ++r) {
        data.cells.push_back(Cell::label(r, 0, r % 2 ? "Apple" : "Pear"));
        data.cells.push_back(Cell::number(r, 1, r));
    }
    b.addSheet("Other").cells = {Cell::label(2, 0, "Sum of Qty")};
    const Bytes source = u16s({0, 4}) + Bytes{char(0), char(1)} + u16s({5}) + Bytes("\0\x02" "Data\0", 7);
    b.extraGlobals = rec(0x00D5, u16s({1})) + rec(0x00E3, u16s({1})) + rec(0x0051, source)
                     + rec(0x0864, u16s({0x0864, 0}) + Bytes{char(3), char(0)} + u16s({1, 0, 0}));
    b.sheets[1].extraRecords = rec(0x00B0, Bytes(44, '\0')) + rec(0x00C5, u16s({1, 0, 0, 0, 0, 0, 0xFFFF}))
                               + rec(0x0100, u16s({0x141E, 0x0AA0, 0xFFFF, 0xFFFF, 0, 0xFFFF, 0, 0, 0, 0}))
                               + rec(0x00FB, u16s({0, 8})) + rec(0x00F4, Bytes(8, '\0'));
    Bytes cache = rec(0x00C6, u16s({4, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0}));
    for (const char* field : {"Fruit", "Qty"}) {
        cache += rec(0x00C7, u16s({0x0001, 2, 0, 0, 2, 2}) + unicodeString(field));
        cache += rec(0x00CD, unicodeString("Apple")) + rec(0x00CD, unicodeString("Pear"));
    }
    Bytes number;
    putDouble(number, 2.5);
    cache += rec(0x00C9, number) + rec(0x00C8, Bytes{0, 1}) + rec(0x000A, {});
    b.extraStreams.emplace_back("_SX_DB_CUR/0001", cache);
    return b;
}

// An OLE object with its MBD storage, an ActiveX control with its piece of Ctls and a
// linked cell, a picture of a range, as the engine tests build them.
inline Book objectBook()
{
    Book b;
    b.addSheet("Report").cells = {Cell::label(0, 0, "見出し"), Cell::number(1, 1, 10)};
    b.addSheet("Notes").cells = {Cell::label(0, 0, "メモ")};
    const Bytes range = ptg::area3d(b.selfIxti(1, 1), 0, 0, 1, 1);
    const Bytes cell = ptg::ref3d(b.selfIxti(1, 1), 1, 1);
    Bytes storage, control;
    put32(storage, 0x540D8FBC);
    put32(control, 3);
    put32(control, 5);
    put32(control, 0);
    control += objFmla(cell);
    put16(control, 0);
    addDrawing(b, 0, 1,
               {{1, 1, "", "", 0, 0, {}, 0x08, pictureSubs(0x0001, kPtgTbl, storage)},
                {3, 1, "", "", 0, 0, {}, 0x08, pictureSubs(0x0030, kPtgTbl, control)},
                {5, 1, "", "", 0, 0, {}, 0x08, pictureSubs(0x0080, range, {})},
                {7, 1, "メモの本文", "作者", 2}});
    b.extraStreams = {{"MBD540D8FBC/\x01Ole", Bytes(20, 'o')}, {"MBD540D8FBC/Workbook", Bytes(600, 'w')},
                      {"MBD540D8FBC/Sub/Deep", Bytes(100, 'd')}, {"Ctls", "xxxHELLOyyy"}};
    return b;
}

// An embedded chart over Data!A1:A3 whose series is filled with a stored picture.
inline Book chartBook()
{
    Book b;
    b.addSheet("Data").cells = {Cell::number(0, 0, 1), Cell::number(1, 0, 2), Cell::number(2, 0, 3)};
    const Bytes values = ptg::area3d(b.selfIxti(0, 0), 0, 0, 2, 0);
    const Bytes png = "\x89PNG\r\n\x1a\n" + Bytes(40, 'p');
    addDrawing(b, 0, 1, {{4, 2, "", "", 0, 0, chartStream(values, 10, 5, 1)}, {10, 2, "", "", 0, 1}}, {blipEntry(png, 2)});
    return b;
}

// A theme package whose accent1 is set, as Excel stores it in THEME: version 0, the zip.
inline Bytes themeData()
{
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                            R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="T"><a:themeElements>)"
                            R"(<a:clrScheme name="T"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)"
                            R"(<a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="202020"/></a:dk2>)"
                            R"(<a:lt2><a:srgbClr val="E0E0E0"/></a:lt2><a:accent1><a:srgbClr val="C00000"/></a:accent1>)"
                            R"(<a:accent2><a:srgbClr val="00B050"/></a:accent2><a:accent3><a:srgbClr val="0070C0"/></a:accent3>)"
                            R"(<a:accent4><a:srgbClr val="7030A0"/></a:accent4><a:accent5><a:srgbClr val="FFC000"/></a:accent5>)"
                            R"(<a:accent6><a:srgbClr val="808080"/></a:accent6><a:hlink><a:srgbClr val="0000FF"/></a:hlink>)"
                            R"(<a:folHlink><a:srgbClr val="800080"/></a:folHlink></a:clrScheme></a:themeElements></a:theme>)";
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(buffer);
    zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    zip_file_add(z, "theme/theme/theme1.xml", zip_source_buffer(z, xml.data(), xml.size(), 0), ZIP_FL_OVERWRITE);
    zip_close(z);
    Bytes out;
    put32(out, 0);
    if (zip_source_open(buffer) == 0) {
        char piece[4096];
        zip_int64_t n;
        while ((n = zip_source_read(buffer, piece, sizeof piece)) > 0) out.append(piece, std::size_t(n));
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

// XFEXT fills by theme and by RGB over a custom theme, and a conditional format (CF)
// whose fill uses a palette slot of the book's own.
inline Book colourBook()
{
    Book b;
    std::array<std::uint32_t, 56> palette{};
    for (unsigned i = 0; i < 56; ++i) palette[i] = 0x101010u * (i % 15);
    palette[12 - 8] = 0x3366CC;
    b.palette = palette;
    Xf fill;
    fill.pattern = 1;
    fill.fillColour = 10;
    const unsigned byTheme = b.addXf(fill), byRgb = b.addXf(fill);
    b.xfExts[byTheme] = colourProp(0x04, 3, 4, 0x2000);
    b.xfExts[byRgb] = colourProp(0x04, 2, 0xFF3080C0) + colourProp(0x05, 3, 1);
    b.theme = themeData();
    Sheet& s = b.addSheet("Rule");
    s.cells = {Cell::number(0, 0, 5, byTheme), Cell::number(1, 0, 6, byRgb)};
    Bytes condFmt = u16s({1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    record(s.tailRecords, 0x01B0, condFmt);
    Bytes cf;
    put8(cf, 1);
    put8(cf, 5);
    put16(cf, 3);
    put16(cf, 0);
    put32(cf, 0x2038FFFFu);
    put16(cf, 0x8002);
    put16(cf, 1u << 10);
    put16(cf, 12 | 12 << 7);
    cf += Bytes{0x1E, 0, 0};
    record(s.tailRecords, 0x01B1, cf);
    return b;
}

// The books above and one plain one.
inline std::vector<Book> seedBooks()
{
    Book plain;
    plain.addSheet("Sheet1").cells = {Cell::number(0, 0, 1), Cell::label(1, 0, "日本語"), Cell::formula(2, 0, ptg::ref(0, 0), 1)};
    return {plain, everyFeatureBook(), bookM(), pivotBook(), objectBook(), chartBook(), colourBook()};
}

// The .xls files of the corpus beside the project, read where they are.
inline void addCorpus(std::vector<std::string>& seeds)
{
    const char* root = std::getenv("BRINVALE_CORPUS");
    const std::filesystem::path folder = std::filesystem::path(root && *root ? root : BRINVALE_FUZZ_CORPUS) / "xls";
    std::error_code failed;
    if (!std::filesystem::is_directory(folder, failed)) return;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed))
        if (entry.is_regular_file() && entry.path().extension() == ".xls" && entry.file_size() <= (1u << 20)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
}

} // namespace fuzz
