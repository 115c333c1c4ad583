#include "summary_streams.h"

#include "records.h"

#include <utility>
#include <vector>

namespace workbook::biff {

namespace {

constexpr unsigned char kSummaryFmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                             0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
constexpr unsigned char kDocumentSummaryFmtid[16] = {0x02, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                                     0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};
constexpr std::uint32_t kPidCodePage = 1;
constexpr std::uint32_t kPidAppName = 0x12;
constexpr std::uint16_t kVtI2 = 2;
constexpr std::uint16_t kVtLpstr = 0x1E;

// One section of (property id, serialized value) pairs.
std::string propertySet(const unsigned char (&fmtid)[16], const std::vector<std::pair<std::uint32_t, std::string>>& properties)
{
    std::string section;
    const std::size_t table = 8 + 8 * properties.size();
    std::string values;
    std::string ids;
    for (const auto& [pid, value] : properties) {
        appendU32(ids, pid);
        appendU32(ids, static_cast<std::uint32_t>(table + values.size()));
        values += value;
    }
    appendU32(section, static_cast<std::uint32_t>(table + values.size()));
    appendU32(section, static_cast<std::uint32_t>(properties.size()));
    section += ids + values;

    std::string out;
    appendU16(out, 0xFFFE);   // byte order
    appendU16(out, 0);        // version
    appendU32(out, 0x00020006);
    out.append(16, '\0');     // CLSID
    appendU32(out, 1);
    out.append(reinterpret_cast<const char*>(fmtid), 16);
    appendU32(out, 48);
    return out + section;
}

std::string codePage()
{
    std::string v;
    appendU16(v, kVtI2);
    appendU16(v, 0);
    appendU16(v, 1252);
    appendU16(v, 0);
    return v;
}

std::string lpstr(const std::string& text)
{
    std::string v;
    appendU16(v, kVtLpstr);
    appendU16(v, 0);
    appendU32(v, static_cast<std::uint32_t>(text.size() + 1));
    v += text;
    v.push_back('\0');
    while (v.size() % 4) v.push_back('\0');
    return v;
}

} // namespace

std::string summaryInformation()
{
    return propertySet(kSummaryFmtid, {{kPidCodePage, codePage()}, {kPidAppName, lpstr("Brinvale")}});
}

std::string documentSummaryInformation()
{
    return propertySet(kDocumentSummaryFmtid, {{kPidCodePage, codePage()}});
}

} // namespace workbook::biff
