// The drawing layer over any bytes: a source's drawing group and a sheet's drawing are
// read and moved into a result's group, ending in a result or a BiffError, never a
// crash; a moved drawing keeps its length (its MSODRAWING records keep their cuts), and
// the group written for the result reads back with every cluster and image it holds.

#include "fuzz_target.h"
#include "workbook/biff/drawing_layer.h"
#include "workbook/biff/records.h"

using namespace workbook::biff;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    // The first two bytes say where the drawing group ends and the sheet's drawing begins.
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t split = std::min<std::size_t>(input.size(), std::size_t{data[0]} | std::size_t{data[1]} << 8);
    SourceDrawingGroup source;
    try {
        source = parseDrawingGroup(input.substr(0, split));
    } catch (const BiffError&) {
        return 0;
    }
    DrawingGroup group;
    std::string drawing(input.substr(split));
    const std::size_t length = drawing.size();
    try {
        group.addSheet(drawing, source, &source);
        std::string again(input.substr(split));
        group.addSheet(again, source, &source);   // a second copy of the same sheet
    } catch (const BiffError&) {
        return 0;
    }
    fuzz::check(drawing.size() == length, "moving a drawing changed its length");
    if (group.empty()) return 0;
    const std::string written = group.container();
    SourceDrawingGroup back;
    try {
        back = parseDrawingGroup(written);
    } catch (const BiffError&) {
        fuzz::check(false, "the result's drawing group cannot be read back");
    }
    fuzz::check(back.clusters.size() >= 1, "the result's drawing group lost its clusters");
    fuzz::check(back.blips.size() <= source.blips.size(), "the result stores more images than its source");
    return 0;
}

namespace {

void header(std::string& out, unsigned ver, unsigned inst, unsigned type, std::size_t len)
{
    appendU16(out, static_cast<std::uint16_t>(ver | inst << 4));
    appendU16(out, static_cast<std::uint16_t>(type));
    appendU32(out, static_cast<std::uint32_t>(len));
}

} // namespace

std::vector<std::string> fuzzSeeds()
{
    // A group with one cluster and one image, and a drawing of a picture and a comment.
    std::string blip;
    header(blip, 0, 0x6E0, 0xF01E, 17 + 8);
    blip += std::string(17, '\x01') + std::string(8, '\x89');
    std::string fbse(2, '\x06');
    fbse += std::string(16, '\x01');
    appendU16(fbse, 0xFF);
    appendU32(fbse, static_cast<std::uint32_t>(blip.size()));
    appendU32(fbse, 1);
    appendU32(fbse, 0);
    appendU32(fbse, 0);
    std::string bse;
    header(bse, 2, 6, 0xF007, fbse.size() + blip.size());
    bse += fbse + blip;
    std::string fdgg;
    header(fdgg, 0, 0, 0xF006, 24);
    for (std::uint32_t v : {1027u, 2u, 3u, 1u, 1u, 3u}) appendU32(fdgg, v);
    std::string store;
    header(store, 15, 1, 0xF001, bse.size());
    store += bse;
    std::string dgg;
    header(dgg, 15, 0, 0xF000, fdgg.size() + store.size());
    dgg += fdgg + store;

    auto shape = [](std::uint32_t spid, bool picture) {
        std::string fsp, opt, sp;
        header(fsp, 2, picture ? 75 : 202, 0xF00A, 8);
        appendU32(fsp, spid);
        appendU32(fsp, 0xA00);
        header(opt, 3, 1, 0xF00B, 6);
        appendU16(opt, picture ? 0x4104 : 0x0080);
        appendU32(opt, picture ? 1 : 0);
        header(sp, 15, 0, 0xF004, fsp.size() + opt.size());
        return sp + fsp + opt;
    };
    std::string patriarch;
    header(patriarch, 15, 0, 0xF004, 8 + 8);
    header(patriarch, 2, 0, 0xF00A, 8);
    appendU32(patriarch, 1024);
    appendU32(patriarch, 5);
    const std::string shapes = patriarch + shape(1025, true) + shape(1026, false);
    std::string spgr;
    header(spgr, 15, 0, 0xF003, shapes.size());
    spgr += shapes;
    std::string fdg;
    header(fdg, 0, 1, 0xF008, 8);
    appendU32(fdg, 3);
    appendU32(fdg, 1026);
    std::string dg;
    header(dg, 15, 0, 0xF002, fdg.size() + spgr.size());
    dg += fdg + spgr;

    auto seed = [](const std::string& group, const std::string& drawing) {
        std::string s;
        appendU16(s, static_cast<std::uint16_t>(group.size()));
        return s + group + drawing;
    };
    return {seed(dgg, dg), seed({}, dg), seed(dgg, {})};
}
