#pragma once
// Small files made byte by byte for the job layer's tests: compound files with a
// chosen directory (and chosen faults), stored zips, plain bytes.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace fixture {

inline void writeBytes(const std::filesystem::path& path, const QByteArray& bytes)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write fixture %s", path.c_str());
    file.write(bytes);
}

inline QByteArray readBytes(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

inline void putU16(QByteArray& b, int at, std::uint16_t v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}
inline void putU32(QByteArray& b, int at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

enum class CfbFault { None, DirectoryLoop, HugeFatCount, DirectoryOutsideFile };

// A version-3 compound file (512-byte sectors): sector 0 the FAT, sectors 1.. the
// directory, whose root holds the given (empty) streams.
inline QByteArray compoundFile(const QStringList& streams, CfbFault fault = CfbFault::None)
{
    constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD;
    const int entries = 1 + int(streams.size());
    const int directorySectors = (entries + 3) / 4;
    QByteArray b(512 * (2 + directorySectors), '\0');
    const char magic[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    for (int i = 0; i < 8; ++i) b[i] = magic[i];
    putU16(b, 24, 0x3E);
    putU16(b, 26, 3);
    putU16(b, 28, 0xFFFE);
    putU16(b, 30, 9);
    putU16(b, 32, 6);
    putU32(b, 44, fault == CfbFault::HugeFatCount ? 0xFFFFFFFFu : 1u);
    putU32(b, 48, fault == CfbFault::DirectoryOutsideFile ? 5000u : 1u);
    putU32(b, 56, 4096);
    putU32(b, 60, kEnd);
    putU32(b, 68, kEnd);
    putU32(b, 76, 0);
    for (int i = 1; i < 109; ++i) putU32(b, 76 + 4 * i, kFree);

    const int fat = 512;
    for (int i = 0; i < 128; ++i) putU32(b, fat + 4 * i, kFree);
    putU32(b, fat, kFatSector);
    for (int s = 1; s <= directorySectors; ++s)
        putU32(b, fat + 4 * s, s == directorySectors ? (fault == CfbFault::DirectoryLoop ? 1u : kEnd) : std::uint32_t(s + 1));

    const auto entry = [&](int index, const QString& name, int type, std::uint32_t child, std::uint32_t right) {
        const int at = 1024 + 128 * index;
        for (int i = 0; i < name.size(); ++i) putU16(b, at + 2 * i, name.at(i).unicode());
        putU16(b, at + 64, std::uint16_t(2 * (name.size() + 1)));
        b[at + 66] = char(type);
        b[at + 67] = 1;   // black
        putU32(b, at + 68, kFree);
        putU32(b, at + 72, right);
        putU32(b, at + 76, child);
        putU32(b, at + 116, kEnd);
    };
    entry(0, "Root Entry", 5, streams.isEmpty() ? kFree : 1u, kFree);
    for (int i = 0; i < streams.size(); ++i)
        entry(1 + i, streams.at(i), 2, kFree, i + 1 < streams.size() ? std::uint32_t(i + 2) : kFree);
    return b;
}

// What the office writes for BIFF8: enough for the sniffer to call it a compound file.
inline QByteArray biffLike() { return compoundFile({"Workbook", "\x05SummaryInformation"}); }

inline std::uint32_t crc32(const QByteArray& data)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (char c : data) {
        crc ^= std::uint8_t(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A zip with stored (uncompressed) entries.
inline QByteArray storedZip(const std::vector<std::pair<QByteArray, QByteArray>>& entries)
{
    QByteArray out, central;
    const auto u16 = [](QByteArray& b, std::uint16_t v) { b.append(char(v & 0xFF)).append(char(v >> 8)); };
    const auto u32 = [&](QByteArray& b, std::uint32_t v) { u16(b, std::uint16_t(v & 0xFFFF)); u16(b, std::uint16_t(v >> 16)); };
    for (const auto& [name, data] : entries) {
        const std::uint32_t offset = std::uint32_t(out.size()), crc = crc32(data), size = std::uint32_t(data.size());
        out.append("PK\x03\x04", 4);
        u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0x21);
        u32(out, crc); u32(out, size); u32(out, size);
        u16(out, std::uint16_t(name.size())); u16(out, 0);
        out.append(name).append(data);
        central.append("PK\x01\x02", 4);
        u16(central, 20); u16(central, 20); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0x21);
        u32(central, crc); u32(central, size); u32(central, size);
        u16(central, std::uint16_t(name.size())); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
        u32(central, 0); u32(central, offset);
        central.append(name);
    }
    const std::uint32_t centralAt = std::uint32_t(out.size());
    out.append(central);
    out.append("PK\x05\x06", 4);
    u16(out, 0); u16(out, 0); u16(out, std::uint16_t(entries.size())); u16(out, std::uint16_t(entries.size()));
    u32(out, std::uint32_t(central.size())); u32(out, centralAt); u16(out, 0);
    return out;
}

// The smallest Transitional SpreadsheetML package with one sheet.
inline QByteArray minimalXlsx()
{
    return storedZip({
        {"[Content_Types].xml",
         "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'><Default Extension='rels' ContentType='application/vnd.openxmlformats-package.relationships+xml'/><Default Extension='xml' ContentType='application/xml'/><Override PartName='/xl/workbook.xml' ContentType='application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml'/><Override PartName='/xl/worksheets/sheet1.xml' ContentType='application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml'/></Types>"},
        {"_rels/.rels",
         "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'><Relationship Id='rId1' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument' Target='xl/workbook.xml'/></Relationships>"},
        {"xl/workbook.xml",
         "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><workbook xmlns='http://schemas.openxmlformats.org/spreadsheetml/2006/main' xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'><sheets><sheet name='Sheet1' sheetId='1' r:id='rId1'/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'><Relationship Id='rId1' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet' Target='worksheets/sheet1.xml'/></Relationships>"},
        {"xl/worksheets/sheet1.xml",
         "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><worksheet xmlns='http://schemas.openxmlformats.org/spreadsheetml/2006/main'><sheetData><row r='1'><c r='A1'><v>1</v></c></row></sheetData></worksheet>"},
    });
}

} // namespace fixture
