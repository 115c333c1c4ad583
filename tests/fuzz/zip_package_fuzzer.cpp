// The zip reader every OOXML source goes through, and the package check on top of
// it: opening, the entry checks and reading every entry whole must end in a
// workbook::Error or a result, never in a crash, a hang or an allocation beyond
// the bounds.

#include "fuzz_target.h"
#include "scratch_file.h"
#include "support/package_builder.h"
#include "workbook/error.h"
#include "workbook/ooxml/package_check.h"
#include "workbook/ooxml/zip_package.h"

using testsupport::PackageBuilder;

// Runs two passes over the same file. The first opens the package and tests each entry's name,
// lookup, contents and prefix; the second hands the path to the package check. The bytes go to a
// scratch file first because both take a path. The handlers catch workbook::Error alone, so an
// exception of another type escapes and is reported as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzz::ScratchFile scratch(".xlsx");
    const auto& path = scratch.write(data, size);
    try {
        // Small bounds, so that a header claiming gigabytes is refused, not allocated.
        workbook::ooxml::ZipLimits limits;
        limits.maxEntrySize = 8u << 20;
        limits.maxTotalSize = 32u << 20;
        workbook::ooxml::ZipPackage package(path, limits);
        for (const auto& entry : package.entries()) {
            fuzz::check(workbook::ooxml::unsafePartName(entry.name).empty(), "an unsafe part name was let in");
            fuzz::check(package.find(entry.name) != nullptr, "an entry cannot be found by its own name");
            // A handler of its own per entry: one that cannot be read, say for a false size, must
            // not keep the loop from reaching the entries after it.
            try {
                const std::string bytes = package.read(entry.name);
                fuzz::check(bytes.size() == entry.size, "an entry read whole differs from its declared size");
                const std::string prefix = package.readPrefix(entry, 16);
                // Compares prefix.size() bytes, not 16, so an entry shorter than 16 bytes passes
                // when its prefix is the whole entry.
                fuzz::check(bytes.compare(0, prefix.size(), prefix) == 0, "a prefix differs from the entry's start");
            } catch (const workbook::Error&) {
            }
            const std::string resolved = workbook::ooxml::resolvePartTarget("xl/workbook.xml", entry.name);
            // Two dots alone prove nothing, since a name like "a..b" stays inside the package.
            // They only send the resolved name on to the full name check.
            fuzz::check(resolved.find("..") == std::string::npos || workbook::ooxml::unsafePartName(resolved).empty(),
                        "a resolved target leaves the package");
        }
    } catch (const workbook::Error&) {
    }
    try {
        workbook::ooxml::checkPackage(path);
    } catch (const workbook::Error&) {
    }
    return 0;
}

std::vector<std::string> fuzzSeeds()
{
    std::vector<std::string> seeds;
    auto add = [&](const PackageBuilder& b) { seeds.push_back(b.bytes().toStdString()); };
    auto sheet = [](std::string name, std::string body, std::string state = {}) {
        return testsupport::SheetSpec{std::move(name), std::move(body), std::move(state), {}};
    };
    add(PackageBuilder::workbook({sheet("Sheet1", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>")}));
    add(PackageBuilder::workbook({sheet("A", "<sheetData/>"), sheet("B", "<sheetData/>", "hidden")},
                                 "<si><t>x</t></si><si><t xml:space=\"preserve\"> y </t></si>"));
    PackageBuilder stored = PackageBuilder::workbook({sheet("S", "<sheetData/>")});
    // Loops over a copy, because remove and addEntry change the list being walked. Each entry goes
    // back with deflate off.
    for (const auto& entry : std::vector<PackageBuilder::Entry>(stored.entries())) {
        PackageBuilder::Entry plain = entry;
        plain.deflate = false;
        stored.remove(entry.name).addEntry(plain);
    }
    add(stored);
    PackageBuilder lying;
    // The data is 11 bytes against a declared 4. The next entry errs the other way: 4096 bytes
    // declared as nearly 4 GiB, far over the 8 MiB entry limit.
    lying.addEntry({.name = "xl/workbook.xml", .data = "<workbook/>", .declaredSize = 4});
    lying.addEntry({.name = "xl/big.xml", .data = std::string(4096, 'a'), .declaredSize = 0xFFFFFFF0u});
    add(lying);
    PackageBuilder names;
    // One name that climbs out of its folder, two that differ in letter case alone, and a folder
    // entry without data.
    names.add("xl/../evil.xml", "<x/>").add("XL/a.xml", "<x/>").add("xl/A.xml", "<x/>").add("folder/", "");
    add(names);
    add(PackageBuilder());
    return seeds;
}
