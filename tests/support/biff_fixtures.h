#pragma once
// Fixtures built with biff_builder.h that more than one test program uses.

#include "support/biff_builder.h"

namespace biffbuild {

// One book with every feature the builder offers: cells of every kind on sheet
// "データ" (1904 dates, custom fonts/format/XF/palette, widths, row heights, merge,
// frozen panes, header/footer, a 3D reference to an external book), MULRK/MULBLANK,
// 3D and name references and 3,000 shared strings on hidden sheet "Packed", a very
// hidden third sheet; global, sheet-local and Print_Area names. test_biff_builder
// pins what xlrd sees in it.
inline Book everyFeatureBook()
{
    Book b;
    b.date1904 = true;
    const unsigned bold = b.addFont(Font{"ＭＳ Ｐゴシック", 220, true, false, 10});
    const unsigned italic = b.addFont(Font{"Times New Roman", 240, false, true, 12});
    const unsigned fmt = b.addFormat("0.000\"円\"");
    Xf x;
    x.font = bold;
    x.format = fmt;
    x.pattern = 1;
    x.fillColour = 13;
    x.left = {1, 8};
    x.bottom = {2, 12};
    x.hAlign = 2;
    x.wrap = true;
    const unsigned xf = b.addXf(x);
    std::array<std::uint32_t, 56> pal{};
    for (unsigned i = 0; i < 56; ++i) pal[i] = 0x010101u * i;
    pal[13 - 8] = 0xFF8000;
    b.palette = pal;
    b.addSheet("データ");
    b.addSheet("Packed", 1);
    b.addSheet("VeryHidden", 2);
    b.activeSheet = 0;
    const unsigned self0 = b.selfIxti(0, 0);
    b.externalBooks.push_back({"\x01" "other.xls", {"Ext"}});
    const unsigned ext = b.externalIxti(0, 0, 0);

    Sheet& s = b.sheets[0];
    s.cells = {Cell::number(0, 0, 1.25, xf),
               Cell::rk(0, 1, 42),
               Cell::label(0, 2, "日本語テキスト", 15, {{0, bold}, {3, italic}}),
               Cell::boolean(1, 0, true),
               Cell::error(1, 1, 0x07),
               Cell::blank(1, 2, xf),
               Cell::formula(2, 0, ptg::ref(0, 0) + ptg::integer(2) + ptg::add(), 3.25),
               Cell::formulaText(2, 1, ptg::str("a") + ptg::str("b") + ptg::concat(), "ab"),
               Cell::labelInCell(2, 2, "in the cell"),
               Cell::formula(3, 0, ptg::ref3d(ext, 0, 0), 7),
               Cell::rk(4, 0, 12.34),
               Cell::rk(4, 1, -5.5)};
    FormulaResult t;
    t.kind = FormulaResult::Kind::Bool;
    t.code = 1;
    s.cells.push_back(Cell::formula(3, 1, ptg::boolean(true), t));
    FormulaResult e;
    e.kind = FormulaResult::Kind::Error;
    e.code = 0x2A;
    s.cells.push_back(Cell::formula(3, 2, ptg::integer(1) + ptg::integer(0) + ptg::div(), e));
    for (unsigned r = 40; r < 120; ++r) s.cells.push_back(Cell::rk(r, 0, r * 0.5));   // several row blocks
    s.cols = {{0, 1, 4000, 15, false}, {3, 3, 1000, 15, true}};
    s.defColWidth = 10;
    s.rows = {{0, 600, std::nullopt, false, true}, {5, 300, xf, true, true}};
    s.merged = {{10, 2, 11, 4}};
    s.freezeRows = 1;
    s.freezeCols = 2;
    s.header = "&Cヘッダー";
    s.footer = "&R&P";

    Sheet& p = b.sheets[1];
    p.packMul = true;
    for (unsigned c = 0; c < 5; ++c) p.cells.push_back(Cell::rk(0, c, c));
    for (unsigned c = 0; c < 5; ++c) p.cells.push_back(Cell::blank(1, c));
    p.cells.push_back(Cell::formula(2, 0, ptg::ref3d(self0, 0, 0), 1.25));
    p.cells.push_back(Cell::formula(2, 1, ptg::name(1), 2));
    // Enough strings that the SST runs over into CONTINUE records, mixing 8-bit and UTF-16.
    for (unsigned i = 0; i < 3000; ++i)
        p.cells.push_back(Cell::label(10 + i, 1, (i % 2 ? "文字列" : "text ") + std::to_string(i)));

    b.names.push_back({"Total", 0, 0, ptg::area3d(self0, 0, 0, 5, 0)});
    b.names.push_back({"Local", 0, 2, ptg::area3d(self0, 0, 0, 1, 1)});
    b.names.push_back({"", 0x06, 1, ptg::area3d(self0, 0, 0, 9, 3)});
    return b;
}


} // namespace biffbuild
