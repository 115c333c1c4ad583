#pragma once
// Builds small zip packages from literal XML for test fixtures, so that no fixture
// comes from the engine under test:
//
//   PackageBuilder b = PackageBuilder::workbook({{"Data", "<sheetData>…</sheetData>"}});
//   b.add("xl/extra.xml", "<x/>");
//   b.write(dir.filePath("book.xlsx"));
//
// Entries are deflated (or stored), written in the order added; addEntry() can lie
// about sizes or repeat names, for hostile packages.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct SheetSpec {
    // A constructor rather than an aggregate, so that {"Name", body} leaves the
    // rest at its default without -Wmissing-field-initializers.
    SheetSpec(std::string name_ = {}, std::string body_ = "<sheetData/>", std::string state_ = {}, std::string rels_ = {})
        : name(std::move(name_)), body(std::move(body_)), state(std::move(state_)), rels(std::move(rels_))
    {
    }
    std::string name;
    // What goes inside <worksheet>, in schema order.
    std::string body;
    std::string state;   // "", "hidden", "veryHidden"
    // Relationships of the sheet part: literal <Relationship …/> elements.
    std::string rels;
};

class PackageBuilder {
public:
    struct Entry {
        std::string name;
        std::string data;
        bool deflate = true;
        std::optional<std::uint32_t> declaredSize;   // a lie in the headers, when set
    };

    PackageBuilder& add(const std::string& name, const std::string& data)
    {
        m_entries.push_back({name, data, true, std::nullopt});
        return *this;
    }
    PackageBuilder& addEntry(const Entry& entry)
    {
        m_entries.push_back(entry);
        return *this;
    }
    // Replaces an entry's data (or adds it).
    PackageBuilder& replace(const std::string& name, const std::string& data)
    {
        for (Entry& e : m_entries)
            if (e.name == name) {
                e.data = data;
                return *this;
            }
        return add(name, data);
    }
    PackageBuilder& remove(const std::string& name)
    {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
            if (it->name == name) {
                m_entries.erase(it);
                break;
            }
        return *this;
    }
    const std::vector<Entry>& entries() const { return m_entries; }

    static constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    static constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

    static std::string defaultStyles()
    {
        return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><styleSheet xmlns=")") + kMainNs + R"(">)"
               R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)"
               R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
               R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
               R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
               R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
               R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>)";
    }

    // A valid workbook: the given sheets, styles (defaultStyles() when empty), a
    // shared-string table when sharedStrings (the <si> elements) is not empty, and
    // definedNames (the <definedName> elements).
    static PackageBuilder workbook(const std::vector<SheetSpec>& sheets, const std::string& sharedStrings = {},
                                   const std::string& styles = {}, const std::string& definedNames = {})
    {
        PackageBuilder b;
        std::string types = R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                            R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                            R"(<Default Extension="xml" ContentType="application/xml"/>)"
                            R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
                            R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)";
        if (!sharedStrings.empty())
            types += R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)";
        std::string wb = std::string(R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns=")") + kMainNs + "\" xmlns:r=\"" + kRelNs
                         + R"("><bookViews><workbookView activeTab="0"/></bookViews><sheets>)";
        std::string wbRels = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            types += "<Override PartName=\"/xl/worksheets/sheet" + n
                     + R"(.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
            wb += "<sheet name=\"" + escape(sheets[i].name) + "\" sheetId=\"" + n + "\"";
            if (!sheets[i].state.empty()) wb += " state=\"" + sheets[i].state + "\"";
            wb += " r:id=\"rId" + n + "\"/>";
            wbRels += "<Relationship Id=\"rId" + n
                      + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
            b.add("xl/worksheets/sheet" + n + ".xml",
                  std::string(R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns=")") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">"
                      + sheets[i].body + "</worksheet>");
            if (!sheets[i].rels.empty())
                b.add("xl/worksheets/_rels/sheet" + n + ".xml.rels",
                      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                          + sheets[i].rels + "</Relationships>");
        }
        wb += "</sheets>";
        if (!definedNames.empty()) wb += "<definedNames>" + definedNames + "</definedNames>";
        wb += "</workbook>";
        wbRels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
        if (!sharedStrings.empty())
            wbRels += R"(<Relationship Id="rIdT" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
        wbRels += "</Relationships>";
        types += "</Types>";
        b.add("[Content_Types].xml", types);
        b.add("_rels/.rels",
              R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
              R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
        b.add("xl/workbook.xml", wb);
        b.add("xl/_rels/workbook.xml.rels", wbRels);
        b.add("xl/styles.xml", styles.empty() ? defaultStyles() : styles);
        if (!sharedStrings.empty())
            b.add("xl/sharedStrings.xml", std::string(R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns=")") + kMainNs + "\">" + sharedStrings + "</sst>");
        return b;
    }

    // Writes the zip; false when the file could not be written.
    bool write(const QString& path) const
    {
        const QByteArray package = bytes();
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        return f.write(package) == package.size();
    }

    // The zip as bytes, for fixtures kept in memory (fuzz seeds).
    QByteArray bytes() const
    {
        QByteArray zip, central;
        for (const Entry& e : m_entries) {
            const QByteArray data = QByteArray::fromStdString(e.data);
            QByteArray stored = data;
            std::uint16_t method = 0;
            if (e.deflate && !data.isEmpty()) {
                // qCompress: 4-byte length, 2-byte zlib header, deflate, 4-byte Adler-32.
                const QByteArray z = qCompress(data, 9);
                stored = z.mid(6, z.size() - 10);
                method = 8;
            }
            const std::uint32_t crc = crc32(data);
            const std::uint32_t size = e.declaredSize ? *e.declaredSize : std::uint32_t(data.size());
            const std::uint32_t offset = std::uint32_t(zip.size());
            QByteArray local;
            put32(local, 0x04034b50);
            put16(local, 20);
            put16(local, 0x0800);   // UTF-8 names
            put16(local, method);
            put16(local, 0);
            put16(local, 0x21);
            put32(local, crc);
            put32(local, std::uint32_t(stored.size()));
            put32(local, size);
            put16(local, std::uint16_t(e.name.size()));
            put16(local, 0);
            local += QByteArray::fromStdString(e.name);
            zip += local + stored;
            put32(central, 0x02014b50);
            put16(central, 20);
            put16(central, 20);
            put16(central, 0x0800);
            put16(central, method);
            put16(central, 0);
            put16(central, 0x21);
            put32(central, crc);
            put32(central, std::uint32_t(stored.size()));
            put32(central, size);
            put16(central, std::uint16_t(e.name.size()));
            put16(central, 0);
            put16(central, 0);
            put16(central, 0);
            put16(central, 0);
            put32(central, 0);
            put32(central, offset);
            central += QByteArray::fromStdString(e.name);
        }
        QByteArray end;
        put32(end, 0x06054b50);
        put16(end, 0);
        put16(end, 0);
        put16(end, std::uint16_t(m_entries.size()));
        put16(end, std::uint16_t(m_entries.size()));
        put32(end, std::uint32_t(central.size()));
        put32(end, std::uint32_t(zip.size()));
        put16(end, 0);
        return zip + central + end;
    }

    static std::string escape(const std::string& s)
    {
        std::string out;
        for (char c : s) {
            if (c == '&') out += "&amp;";
            else if (c == '<') out += "&lt;";
            else if (c == '>') out += "&gt;";
            else if (c == '"') out += "&quot;";
            else out.push_back(c);
        }
        return out;
    }

private:
    static void put16(QByteArray& b, std::uint16_t v)
    {
        b.append(char(v & 0xFF));
        b.append(char(v >> 8));
    }
    static void put32(QByteArray& b, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
    }
    static std::uint32_t crc32(const QByteArray& data)
    {
        std::uint32_t c = 0xFFFFFFFFu;
        for (char ch : data) {
            c ^= std::uint8_t(ch);
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    }

    std::vector<Entry> m_entries;
};

} // namespace testsupport
