// The parsers of the parts of a book the engine reads beyond its cells, alone, on any
// bytes: the theme package of THEME, the picture link of an OBJ (embedded objects and
// ActiveX controls), the colours of conditional formats (CF, CF12, CFEX) and of
// extended format properties. Each ends in a result (or a BiffError where it says so),
// never a crash; a remap keeps a structure's length, and the palette indices it says a
// record uses are palette indices.
//
// The first byte of an input chooses the part; for conditional formats the next two
// give the record id.

#include "biff_seed_books.h"
#include "fuzz_target.h"
#include "workbook/biff/embedded_objects.h"
#include "workbook/biff/format_colours.h"
#include "workbook/biff/records.h"
#include "workbook/biff/theme_colours.h"

using namespace workbook::biff;

namespace {

enum Part : std::uint8_t { kTheme, kObj, kConditional, kExtProps };

const ThemeColours kOtherTheme = {0xFFFFFF, 0, 0xEEECE1, 0x1F497D, 0x4F81BD, 0xC0504D, 0x9BBB59, 0x8064A2, 0x4BACC6, 0xF79646, 0x0000FF, 0x800080};

ColourRemap remap(bool withTheme)
{
    ColourRemap m;
    m.palette = [](std::uint16_t icv) { return std::uint16_t(icv >= 8 && icv < 64 ? 8 + (icv - 8 + 5) % 56 : icv); };
    m.theme = withTheme ? &kOtherTheme : nullptr;
    return m;
}

void checkObj(std::string_view obj)
{
    std::optional<PictureLink> link;
    try {
        link = pictureLink(obj);
    } catch (const BiffError&) {
        return;
    }
    if (!link) return;
    fuzz::check(link->formulaAt < obj.size(), "a picture link's formula lies past its OBJ");
    if (link->idAt) fuzz::check(*link->idAt + 4 <= obj.size(), "a picture link's id lies past its OBJ");
    for (std::size_t at : link->keyFormulas) fuzz::check(at < obj.size(), "a control's linked cell lies past its OBJ");
}

void checkConditional(std::uint16_t id, const std::string& record)
{
    for (bool withTheme : {false, true}) {
        std::string d = record;
        (void)remapConditionalFormat(id, d, remap(withTheme));
        fuzz::check(d.size() == record.size(), "remapping a conditional format's colours changed its length");
    }
    paletteColoursOf(id, record, [](std::uint16_t icv) { fuzz::check(icv >= 8 && icv < 64, "a record uses a colour outside the palette"); });
}

void checkExtProps(const std::string& props)
{
    for (bool withTheme : {false, true}) {
        std::string d = props;
        (void)remapExtProps(d, 0, 0xFFFF, remap(withTheme));
        fuzz::check(d.size() == props.size(), "remapping extended properties changed their length");
        d = props;
        (void)remapXfProps(d, 0, remap(withTheme));
        fuzz::check(d.size() == props.size(), "remapping XFProps changed their length");
        d = props;
        if (const auto end = remapDxfn(d, 0, remap(withTheme))) fuzz::check(*end <= d.size(), "a DXFN ends past its record");
        fuzz::check(d.size() == props.size(), "remapping a DXFN changed its length");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case kTheme: {
        const auto colours = themeColours(rest);
        fuzz::check(sameTheme(rest, rest), "a theme is not the same as itself");
        if (colours) for (std::uint32_t c : *colours) fuzz::check(c <= 0xFFFFFF, "a theme colour is not 0xRRGGBB");
        break;
    }
    case kObj:
        checkObj(rest);
        break;
    case kConditional:
        if (rest.size() >= 2) checkConditional(std::uint16_t(std::uint8_t(rest[0]) | std::uint8_t(rest[1]) << 8), rest.substr(2));
        break;
    default:
        checkExtProps(rest);
        break;
    }
    return 0;
}

std::vector<std::string> fuzzSeeds()
{
    using namespace biffbuild;
    std::vector<std::string> seeds;
    seeds.push_back(std::string(1, char(kTheme)) + fuzz::themeData().substr(4));
    // OBJ data: ftCmo of a picture, then its sub-records (an embedded object, a control
    // in Ctls with a linked cell, a picture of a range), then ftEnd.
    Bytes storage, control;
    put32(storage, 0x540D8FBC);
    put32(control, 3);
    put32(control, 5);
    put32(control, 0);
    control += objFmla(ptg::ref3d(0, 1, 1));
    put16(control, 0);
    for (const Bytes& subs : {pictureSubs(0x0001, kPtgTbl, storage), pictureSubs(0x0030, kPtgTbl, control),
                              pictureSubs(0x0080, ptg::area3d(0, 0, 0, 1, 1), {})}) {
        Bytes obj;
        for (unsigned v : {0x15u, 0x12u, 0x08u, 1u, 0x6011u}) put16(obj, v);
        obj += Bytes(12, '\0') + subs;
        put32(obj, 0);
        seeds.push_back(std::string(1, char(kObj)) + obj);
    }
    // Conditional formats of the colour book, and XFEXT properties.
    const Book colours = fuzz::colourBook();
    const Bytes& tail = colours.sheets[0].tailRecords;
    for (std::size_t at = 0; at + 4 <= tail.size();) {
        const unsigned id = std::uint8_t(tail[at]) | std::uint8_t(tail[at + 1]) << 8;
        const std::size_t length = std::uint8_t(tail[at + 2]) | std::uint8_t(tail[at + 3]) << 8;
        if (id == 0x01B1) seeds.push_back(std::string(1, char(kConditional)) + tail.substr(at, 2) + tail.substr(at + 4, length));
        at += 4 + length;
    }
    for (const auto& [xf, props] : colours.xfExts) seeds.push_back(std::string(1, char(kExtProps)) + props);
    Bytes xfProps;
    put16(xfProps, 0);
    put16(xfProps, 2);
    xfProps += biffbuild::colourProp(0x04, 3, 4, 0x2000) + biffbuild::colourProp(0x05, 1, 12);
    seeds.push_back(std::string(1, char(kExtProps)) + xfProps);
    return seeds;
}
