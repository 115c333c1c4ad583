#pragma once
// Drawings, embedded charts and the objects on them for BIFF8 fixtures (comments,
// pictures, buttons running macros, text boxes showing a cell, OLE objects and ActiveX
// controls), built here so that no fixture comes from the engine; used by the engine
// tests and by the fuzz seeds.

#include "support/biff_builder.h"

#include <string>
#include <utility>
#include <vector>

namespace biffbuild {

// ---- drawings -----------------------------------------------------------------
// OfficeArt records as Excel writes them for comments and pictures, built here so that
// no fixture comes from the engine.

inline Bytes art(unsigned ver, unsigned inst, unsigned type, const Bytes& body)
{
    Bytes b;
    put16(b, ver | inst << 4);
    put16(b, type);
    put32(b, std::uint32_t(body.size()));
    return b + body;
}

// A stored image: an OfficeArtFBSE holding a PNG blip of the given bytes.
inline Bytes blipEntry(const Bytes& png, unsigned cRef)
{
    Bytes uid(16, '\0');
    for (std::size_t i = 0; i < png.size(); ++i) uid[i % 16] = char(uid[i % 16] ^ png[i] ^ char(i));
    const Bytes blip = art(0, 0x6E0, 0xF01E, uid + Bytes(1, '\xFF') + png);
    Bytes fbse;
    put8(fbse, 6);   // PNG
    put8(fbse, 6);
    fbse += uid;
    put16(fbse, 0xFF);
    put32(fbse, std::uint32_t(blip.size()));
    put32(fbse, cRef);
    put32(fbse, 0);
    put32(fbse, 0);
    return art(2, 6, 0xF007, fbse + blip);
}

struct Shape {
    unsigned row = 0, col = 0;
    std::string text, author;   // a comment when author is set
    unsigned runFont = 0;       // the font of the comment's text from its third character
    unsigned pib = 0;           // a picture of that stored image
    Bytes chart{};              // an embedded chart of this substream (BOF to EOF)
    unsigned ot = 0;            // another object: its type and sub-records after ftCmo
    Bytes subs{};
    std::uint32_t fill = 0;     // a fill colour (OfficeArtCOLORREF)
    Bytes textFormula{};        // a text box (ot 6 unless set) showing the cell these tokens name
    bool pibUnmarked = false;   // the picture's pib without fBid, as Gnumeric writes it
};

// Puts a drawing with the shapes on sheet s of b, and b's drawing group (drawing id
// dgid, shape ids from 1024 * dgid); the images are stored as blips.
inline void addDrawing(Book& b, std::size_t s, unsigned dgid, const std::vector<Shape>& shapes, const std::vector<Bytes>& blips = {})
{
    const std::uint32_t base = 1024 * dgid;
    Bytes anchor(18, '\0');
    std::vector<Bytes> spContainers;   // the first MSODRAWING piece of each shape
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const Shape& sh = shapes[i];
        Bytes fsp;
        put32(fsp, base + 1 + std::uint32_t(i));
        put32(fsp, 0xA00);
        Bytes opt;
        if (sh.fill) {
            put16(opt, 0x0181);
            put32(opt, sh.fill);
        }
        if (sh.pib) {
            put16(opt, sh.pibUnmarked ? 0x0104 : 0x4104);
            put32(opt, sh.pib);
        } else {
            put16(opt, 0x0080);
            put32(opt, 0);
        }
        Bytes a = anchor;
        set16(a, 4, sh.row);
        set16(a, 2, sh.col);
        Bytes body = art(2, sh.pib ? 75 : 202, 0xF00A, fsp) + art(3, unsigned(opt.size() / 6), 0xF00B, opt) + art(0, 0, 0xF010, a) + art(0, 0, 0xF011, {});
        spContainers.push_back(body);
    }
    // Container lengths count the client text boxes that come in later MSODRAWINGs.
    Bytes group = art(1, 0, 0xF009, Bytes(16, '\0'));
    Bytes patriarchFsp;
    put32(patriarchFsp, base);
    put32(patriarchFsp, 5);
    group += art(2, 0, 0xF00A, patriarchFsp);
    const Bytes patriarch = art(15, 0, 0xF004, group);
    std::size_t groupLen = patriarch.size();
    for (std::size_t i = 0; i < shapes.size(); ++i)
        groupLen += 8 + spContainers[i].size() + (shapes[i].author.empty() && shapes[i].textFormula.empty() ? 0 : 8);
    Bytes fdg;
    put32(fdg, std::uint32_t(shapes.size() + 1));
    put32(fdg, base + std::uint32_t(shapes.size()));
    Bytes head;
    const Bytes fdgRec = art(0, dgid, 0xF008, fdg);
    put16(head, 15);
    put16(head, 0xF002);
    put32(head, std::uint32_t(fdgRec.size() + 8 + groupLen));
    head += fdgRec;
    put16(head, 15);
    put16(head, 0xF003);
    put32(head, std::uint32_t(groupLen));
    head += patriarch;

    Bytes out, notes;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const Shape& sh = shapes[i];
        const bool comment = !sh.author.empty();
        const bool hasText = comment || !sh.textFormula.empty();   // the shape has a TXO
        Bytes piece = i == 0 ? head : Bytes();
        put16(piece, 15);
        put16(piece, 0xF004);
        put32(piece, std::uint32_t(spContainers[i].size() + (hasText ? 8 : 0)));
        piece += spContainers[i];
        record(out, 0x00EC, piece);
        Bytes obj;
        put16(obj, 0x15);
        put16(obj, 0x12);
        put16(obj, sh.ot ? sh.ot : comment ? 0x19 : hasText ? 0x06 : !sh.chart.empty() ? 0x05 : 0x08);
        put16(obj, unsigned(i + 1));
        put16(obj, 0x4011);
        obj += Bytes(12, '\0');
        if (comment) {
            put16(obj, 0x0D);
            put16(obj, 0x16);
            obj += Bytes(22, '\0');
        } else if (sh.ot) {
            obj += sh.subs;
        } else if (sh.chart.empty() && !hasText) {
            put16(obj, 0x07);
            put16(obj, 2);
            put16(obj, 0xFFFF);
            put16(obj, 0x08);
            put16(obj, 2);
            put16(obj, 0x0001);
        }
        put32(obj, 0);
        record(out, 0x005D, obj);
        out += sh.chart;
        if (!hasText) continue;
        record(out, 0x00EC, art(0, 0, 0xF00D, {}));
        const std::u16string text = utf16(sh.text);
        Bytes txo;
        put16(txo, 0x0212);
        put16(txo, 0);
        txo += Bytes(6, '\0');
        put16(txo, unsigned(text.size()));
        put16(txo, 24);
        put16(txo, 0);
        if (sh.textFormula.empty()) {
            put16(txo, 0);
            txo += Bytes(4, '\0');
        } else {   // ObjFmla: cbFmla, cce, four unused bytes, the tokens, padded to even
            Bytes fmla;
            put16(fmla, unsigned(sh.textFormula.size()));
            put32(fmla, 0);
            fmla += sh.textFormula;
            if (fmla.size() % 2) fmla.push_back('\0');
            put16(txo, unsigned(fmla.size()));
            txo += fmla;
        }
        record(out, 0x01B6, txo);
        Bytes chars(1, compressible(text) ? '\0' : '\1');
        putChars(chars, text, compressible(text));
        record(out, 0x003C, chars);
        Bytes runs;
        for (auto [first, font] : {std::pair<unsigned, unsigned>{0, 0}, {2, sh.runFont}}) {
            put16(runs, first);
            put16(runs, font);
            put32(runs, 0);
        }
        put16(runs, unsigned(text.size()));
        runs += Bytes(6, '\0');
        record(out, 0x003C, runs);
        if (!comment) continue;
        Bytes note;
        put16(note, sh.row);
        put16(note, sh.col);
        put16(note, 0);
        put16(note, unsigned(i + 1));
        note += unicodeString(sh.author);
        put8(note, 0);
        record(notes, 0x001C, note);
    }
    b.sheets[s].extraRecords += out + notes;

    Bytes store;
    for (const Bytes& blip : blips) store += blip;
    Bytes fdgg;
    put32(fdgg, base + std::uint32_t(shapes.size()) + 1);
    put32(fdgg, 1 + dgid);
    put32(fdgg, std::uint32_t(shapes.size() + 1));
    put32(fdgg, 1);
    for (unsigned k = 1; k <= dgid; ++k) {   // earlier clusters belong to drawings since deleted
        put32(fdgg, k == dgid ? dgid : 0);
        put32(fdgg, k == dgid ? std::uint32_t(shapes.size() + 1) : 0);
    }
    Bytes dgg = art(0, 0, 0xF006, fdgg);
    if (!blips.empty()) dgg += art(15, unsigned(blips.size()), 0xF001, store);
    record(b.extraGlobals, 0x00EB, art(15, 0, 0xF000, dgg));
}

// An embedded chart: one series whose values are the range given, its line in a palette
// colour and its title in a font; its fill the same colour, and when picture is set, that
// image of the book's store.
inline Bytes chartStream(const Bytes& valuesRgce, unsigned lineColour, unsigned font, std::uint32_t picture = 0)
{
    Bytes c;
    Bytes bof;
    put16(bof, 0x0600);
    put16(bof, 0x0020);
    bof += Bytes(12, '\0');
    record(c, 0x0809, bof);
    record(c, 0x1002, Bytes(16, '\0'));
    record(c, 0x1033, {});
    Bytes series(12, '\0');
    set16(series, 0, 1);
    set16(series, 2, 1);
    record(c, 0x1003, series);
    record(c, 0x1033, {});
    Bytes brai;
    put8(brai, 1);   // values
    put8(brai, 2);   // from a range
    put16(brai, 0);
    put16(brai, 0);
    put16(brai, unsigned(valuesRgce.size()));
    brai += valuesRgce;
    record(c, 0x1051, brai);
    Bytes line(12, '\0');
    set16(line, 10, lineColour);
    record(c, 0x1007, line);
    Bytes fill;   // the series filled with the same colour (GELFRAME)
    put16(fill, 0x0181);
    put32(fill, 0x08000000 | lineColour);
    if (picture) {
        put16(fill, 0x4186);   // fillBlip, fBid
        put32(fill, picture);
    }
    record(c, 0x1066, art(3, picture ? 2 : 1, 0xF00B, fill));
    record(c, 0x1034, {});
    record(c, 0x1025, Bytes(32, '\0'));
    record(c, 0x1033, {});
    Bytes fontx;
    put16(fontx, font);
    record(c, 0x1026, fontx);
    record(c, 0x1034, {});
    record(c, 0x1034, {});
    record(c, 0x000A, {});
    return c;
}

// ---- macros -------------------------------------------------------------------
// An ObjFmla: the formula's length, its token count and four unused bytes, the tokens,
// padded to an even length.
inline Bytes objFmla(const Bytes& rgce)
{
    Bytes f;
    put16(f, unsigned(rgce.size()));
    put32(f, 0);
    f += rgce;
    if (f.size() % 2) f.push_back('\0');
    Bytes out;
    put16(out, unsigned(f.size()));
    return out + f;
}

// An OBJ sub-record holding a formula: ft, its size, then the ObjFmla.
inline Bytes objFormula(unsigned ft, const Bytes& rgce)
{
    const Bytes fmla = objFmla(rgce);
    Bytes sub;
    put16(sub, ft);
    put16(sub, unsigned(fmla.size()));
    return sub + fmla;
}

inline Bytes nameX(unsigned ixti, unsigned name)
{
    Bytes b;
    put8(b, 0x39);
    put16(b, ixti);
    put16(b, name);
    put16(b, 0);
    return b;
}

// Book M: a worksheet, an Excel 4 macro sheet whose formulas use the worksheet and a
// name, and a dialog sheet whose frame holds two buttons: one runs the global macro
// name Hello, the other the macro sheet's own name Sub2 (through ptgNameX); a text box
// showing a cell of the worksheet; and a third button naming Sub2 by a plain ptgName.
inline Book bookM()
{
    Book b;
    b.addSheet("Data");
    b.addSheet("Macro1").kind = Sheet::Kind::MacroSheet;
    b.addSheet("Dialog1").kind = Sheet::Kind::DialogSheet;
    const unsigned data = b.selfIxti(0, 0), macro = b.selfIxti(1, 1);
    b.names.push_back({"Hello", 0, 0, ptg::ref3d(macro, 0, 0), false, 0x08});   // a command macro
    b.names.push_back({"Rate", 0, 0, ptg::ref3d(data, 0, 0), false});
    b.names.push_back({"Sub2", 0, 2, ptg::ref3d(macro, 5, 0), false, 0x08});
    b.sheets[0].cells = {Cell::number(0, 0, 3), Cell::label(1, 0, "データ")};
    b.sheets[1].cells = {Cell::label(0, 0, "Hello"),
                         Cell::formula(1, 0, ptg::ref3d(data, 0, 0, 0x5A) + ptg::funcVar(118, 1, 0x42), 1),   // ALERT(Data!$A$1)
                         Cell::formula(2, 0, ptg::name(2, 0x43) + ptg::integer(2) + Bytes(1, char(0x05)), 6),  // Rate*2
                         Cell::formula(3, 0, ptg::funcVar(55, 0, 0x42), 0),                                   // RETURN()
                         Cell::label(5, 0, "Sub2"), Cell::formula(6, 0, ptg::funcVar(55, 0, 0x42), 0)};
    b.sheets[2].cells = {Cell::label(0, 0, "ダイアログ")};
    Shape shows{6, 1, "3", "", 0, 0, {}, 0, {}, 0, ptg::ref3d(data, 0, 0)};   // a text box showing Data!$A$1
    addDrawing(b, 2, 1, {{0, 0, "", "", 0, 0, {}, 0x0F, {}}, {2, 1, "", "", 0, 0, {}, 0x07, objFormula(0x04, ptg::name(1))},
                         {4, 1, "", "", 0, 0, {}, 0x07, objFormula(0x04, nameX(macro, 3))}, shows,
                         {8, 1, "", "", 0, 0, {}, 0x07, objFormula(0x04, ptg::name(3))}});   // Sub2 as a plain ptgName
    return b;
}

// ---- embedded objects -----------------------------------------------------------

// The sub-records of a picture OBJ after ftCmo: its clipboard format, its flags
// (ftPioGrbit) and its picture formula with what follows the formula in ftPictFmla.
inline Bytes pictureSubs(unsigned flags, const Bytes& rgce, const Bytes& after)
{
    Bytes s;
    put16(s, 0x07);
    put16(s, 2);
    put16(s, 0x0002);
    put16(s, 0x08);
    put16(s, 2);
    put16(s, flags);
    const Bytes body = objFmla(rgce) + after;
    put16(s, 0x09);
    put16(s, unsigned(body.size()));
    return s + body;
}

inline const Bytes kPtgTbl("\x02\0\0\0\0", 5);

} // namespace biffbuild
