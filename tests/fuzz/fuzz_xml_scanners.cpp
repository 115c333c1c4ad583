// The engine's own XML scanners against pugixml, on the same part: the tokenizer
// may refuse more than pugixml (invalid UTF-8, undefined entities, "--" in
// comments…) but never accept what pugixml refuses; what both accept must mean
// the same — the shared strings' texts, the cells' values and the string indexes
// they use — and a sheet rewritten with maps must hold exactly the mapped indexes,
// or every byte of the source when nothing is mapped. Fed whole or in chunks, the
// scanners must agree with themselves.

#include "fuzz_target.h"
#include "support/package_builder.h"
#include "workbook/error.h"
#include "workbook/ooxml/shared_strings.h"
#include "workbook/ooxml/sheet_stream.h"
#include "workbook/ooxml/xml_scanner.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <map>
#include <set>

using namespace workbook::ooxml;

namespace {

constexpr unsigned kParse = pugi::parse_default | pugi::parse_ws_pcdata;
constexpr int kMaxIndex = 64 * 1024 * 1024;

// SpreadsheetML's prefix in the part being checked ("" or "x:"), and the names
// under it (kept, as pugixml's ranges hold on to the name they are given).
std::string g_prefix;
std::map<std::string, std::string> g_names;
const std::string& q(const char* local)
{
    auto it = g_names.find(local);
    if (it == g_names.end()) it = g_names.emplace(local, g_prefix + local).first;
    return it->second;
}

// The characters directly inside node, as a reader takes them.
std::string directText(const pugi::xml_node& node)
{
    std::string out;
    for (pugi::xml_node c : node.children())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

bool readInt(std::string_view s, int& v)
{
    s = trimXmlSpace(s);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string itemText(const pugi::xml_node& si)
{
    std::string text;
    for (pugi::xml_node c : si.children()) {
        if (std::strcmp(c.name(), "t") == 0) text += directText(c);
        else if (std::strcmp(c.name(), "r") == 0)
            for (pugi::xml_node t : c.children("t")) text += directText(t);
    }
    return text;
}

// Scanning in pieces of step bytes gives the same tokens, byte for byte, and the
// same verdict as scanning whole.
void checkChunked(std::string_view text, std::size_t step, bool wholeAccepted)
{
    XmlScanner scanner;
    XmlToken token;
    std::string buffer, seen;
    std::size_t pos = 0, fed = 0;
    for (;;) {
        const bool final = fed == text.size();
        const XmlScanner::Step s = scanner.next(buffer, pos, final, token);
        if (s == XmlScanner::Step::Token) {
            seen.append(token.raw);
            continue;
        }
        if (s == XmlScanner::Step::NeedMore) {
            fuzz::check(!final, "the scanner asked for more after the end");
            buffer.erase(0, pos);
            scanner.consumed(pos);
            pos = 0;
            const std::size_t n = std::min(step, text.size() - fed);
            buffer.append(text.substr(fed, n));
            fed += n;
            continue;
        }
        fuzz::check((s == XmlScanner::Step::End) == wholeAccepted, "scanning in chunks changed the verdict");
        if (s == XmlScanner::Step::End) fuzz::check(seen == text, "the tokens do not cover the text byte for byte");
        return;
    }
}

void checkSharedStrings(std::string_view text, const pugi::xml_document& doc)
{
    SharedStringTable table;
    try {
        table = readSharedStrings(text, "fuzz.xlsx", "xl/sharedStrings.xml");
    } catch (const workbook::Error&) {
        fuzz::check(false, "a well-formed shared-string table was refused");
    }
    std::vector<std::string> expected;
    for (pugi::xml_node si : doc.document_element().children("si")) expected.push_back(itemText(si));
    fuzz::check(table.items.size() == expected.size(), "the number of shared strings differs from pugixml's");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& item = table.items[i];
        fuzz::check(xmlWellFormedness(item).empty(), "a shared string was written back not well-formed");
        fuzz::check(sharedStringText(item) == expected[i], "a shared string's text differs from pugixml's");
        pugi::xml_document again;
        fuzz::check(bool(again.load_buffer(item.data(), item.size(), kParse, pugi::encoding_utf8)), "pugixml refuses a written item");
        fuzz::check(itemText(again.document_element()) == expected[i], "a written item reads back as another text");
    }
}

struct Cell {
    std::string ref, type, style, value, formula;
    bool hasStyle = false, hasValue = false, hasMetadata = false;
    int values = 0;
};

std::vector<Cell> cellsOf(const pugi::xml_node& sheetData)
{
    std::vector<Cell> cells;
    for (pugi::xml_node row : sheetData.children(q("row").c_str()))
        for (pugi::xml_node c : row.children(q("c").c_str())) {
            Cell cell;
            cell.ref = c.attribute("r").value();
            cell.type = c.attribute("t").value();
            cell.hasStyle = bool(c.attribute("s"));
            cell.style = c.attribute("s").value();
            cell.hasMetadata = c.attribute("cm") || c.attribute("vm");
            for (pugi::xml_node v : c.children(q("v").c_str())) {
                cell.value = directText(v);
                cell.hasValue = true;
                ++cell.values;
            }
            if (pugi::xml_node f = c.child(q("f").c_str())) cell.formula = directText(f);
            cells.push_back(std::move(cell));
        }
    return cells;
}

void checkSheet(std::string_view text, const pugi::xml_document& doc, std::size_t step)
{
    const pugi::xml_node sheetData = doc.document_element().child(q("sheetData").c_str());
    const std::vector<Cell> cells = cellsOf(sheetData);

    // Nothing mapped: every byte as it was, whole or in chunks.
    SheetStream plain(nullptr, nullptr);
    std::string kept;
    SheetStream identity(nullptr, &kept);
    std::vector<std::pair<std::string, std::string>> visited;
    CellVisitor visit = [&](std::string_view ref, std::string_view type, const std::string& value) {
        visited.emplace_back(std::string(ref) + "|" + std::string(type), value);
    };
    SheetStream visitor(nullptr, nullptr, &visit);
    try {
        identity.feed(text);
        identity.finish();
        visitor.feed(text);
        visitor.finish();
        for (std::size_t at = 0; at < text.size(); at += step) plain.feed(text.substr(at, step));
        plain.finish();
    } catch (const XmlSyntaxError&) {
        fuzz::check(false, "a well-formed sheet was refused");
    }
    fuzz::check(identity.head() + kept + identity.tail() == text, "a sheet copied without maps changed");
    fuzz::check(plain.stringsUsed() == identity.stringsUsed() && plain.stringCells() == identity.stringCells(),
                "reading in chunks found other strings");

    // The strings the cells use, as pugixml reads them.
    std::vector<bool> used;
    std::uint64_t stringCells = 0;
    for (const Cell& c : cells) {
        if (c.type != "s") continue;
        stringCells += std::uint64_t(c.values);
    }
    for (pugi::xml_node row : sheetData.children(q("row").c_str()))
        for (pugi::xml_node c : row.children(q("c").c_str())) {
            if (std::string_view(c.attribute("t").value()) != "s") continue;
            for (pugi::xml_node v : c.children(q("v").c_str())) {
                int k = 0;
                if (readInt(directText(v), k) && k >= 0 && k < kMaxIndex) {
                    if (std::size_t(k) >= used.size()) used.resize(std::size_t(k) + 1);
                    used[std::size_t(k)] = true;
                }
            }
        }
    fuzz::check(identity.stringsUsed() == used, "the strings used differ from pugixml's");
    fuzz::check(identity.stringCells() == stringCells, "the number of string cells differs from pugixml's");

    // The visitor sees each valued cell's last value.
    std::vector<std::pair<std::string, std::string>> expectedVisits;
    bool simple = true;
    for (pugi::xml_node row : sheetData.children(q("row").c_str()))
        for (pugi::xml_node c : row.children(q("c").c_str())) {
            if (c.child(q("is").c_str())) simple = false;
            if (!c.child(q("v").c_str())) continue;
            std::string value;
            for (pugi::xml_node v : c.children(q("v").c_str())) value = directText(v);
            expectedVisits.emplace_back(std::string(c.attribute("r").value()) + "|" + c.attribute("t").value(), value);
        }
    if (simple) fuzz::check(visited == expectedVisits, "the cells visited differ from pugixml's");

    // Mapped: styles i -> (7i + 3) mod 16, strings i -> i + 100, cell metadata dropped.
    std::vector<int> xf(16), sst(64);
    for (int i = 0; i < 16; ++i) xf[std::size_t(i)] = (7 * i + 3) % 16;
    for (int i = 0; i < 64; ++i) sst[std::size_t(i)] = i + 100;
    CellRewrite rw;
    rw.xf = &xf;
    rw.sst = &sst;
    rw.dropCellMetadata = true;
    std::string mapped, mappedInChunks;
    SheetStream rewriter(&rw, &mapped);
    CellRewrite rw2 = rw;
    SheetStream chunked(&rw2, &mappedInChunks);
    try {
        rewriter.feed(text);
        rewriter.finish();
        for (std::size_t at = 0; at < text.size(); at += step) chunked.feed(text.substr(at, step));
        chunked.finish();
    } catch (const XmlSyntaxError&) {
        fuzz::check(false, "a well-formed sheet was refused while rewriting");
    }
    fuzz::check(mapped == mappedInChunks, "rewriting in chunks wrote other bytes");
    const std::string result = rewriter.head() + mapped + rewriter.tail();
    fuzz::check(xmlWellFormedness(result).empty(), "a rewritten sheet is not well-formed");
    pugi::xml_document out;
    fuzz::check(bool(out.load_buffer(result.data(), result.size(), kParse, pugi::encoding_utf8)), "pugixml refuses a rewritten sheet");
    const std::vector<Cell> after = cellsOf(out.document_element().child(q("sheetData").c_str()));
    fuzz::check(after.size() == cells.size(), "a rewritten sheet has other cells");
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& a = cells[i];
        const Cell& b = after[i];
        fuzz::check(a.ref == b.ref && a.type == b.type && a.formula == b.formula && a.values == b.values, "a rewrite changed a cell");
        fuzz::check(!b.hasMetadata, "cell metadata survived");
        int s = 0;
        if (!a.hasStyle) fuzz::check(b.style == std::to_string(xf[0]), "a cell without a style did not get the result's");
        else if (readInt(a.style, s)) fuzz::check(b.style == std::to_string(s >= 0 && s < 16 ? xf[std::size_t(s)] : 0), "a style index was not mapped");
        else fuzz::check(a.style == b.style, "an unreadable style changed");
        int k = 0;
        if (a.type == "s" && a.hasValue && readInt(a.value, k) && k >= 0 && k < 64)
            fuzz::check(b.value == std::to_string(k + 100), "a string index was not mapped");
        else
            fuzz::check(a.value == b.value, "a value changed that is not a string index");
    }
}

} // namespace

using testsupport::PackageBuilder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool accepted = xmlWellFormedness(text).empty();
    pugi::xml_document doc;
    const bool pugiAccepted = bool(doc.load_buffer(text.data(), text.size(), kParse, pugi::encoding_utf8));
    if (accepted) fuzz::check(pugiAccepted && doc.document_element(), "the scanner accepted what pugixml refuses");
    const std::size_t step = 1 + (size ? data[size / 2] % 13 : 0);
    checkChunked(text, step, accepted);
    if (!accepted) {
        // Whatever the scanners refuse, they refuse with an error, never a crash.
        try {
            readSharedStrings(text, "fuzz.xlsx", "xl/sharedStrings.xml");
        } catch (const workbook::Error&) {
        }
        try {
            forEachCell(text, [](std::string_view, std::string_view, const std::string&) {});
        } catch (const XmlSyntaxError&) {
        }
        return 0;
    }
    const std::string_view root = doc.document_element().name();
    g_prefix.clear();
    g_names.clear();
    if (const std::size_t colon = root.find(':'); colon != std::string_view::npos) {
        const std::string prefix(root.substr(0, colon));
        if (std::string_view(doc.document_element().attribute(("xmlns:" + prefix).c_str()).value()) == PackageBuilder::kMainNs) g_prefix = prefix + ":";
    }
    if (root == "sst") checkSharedStrings(text, doc);
    checkSheet(text, doc, step);
    return 0;
}

std::vector<std::string> fuzzSeeds()
{
    // Parts as the tests' builders write them, in the shapes the engine must read.
    std::vector<std::string> seeds;
    const std::string sstHead = std::string(R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns=")") + PackageBuilder::kMainNs + "\">";
    for (const char* items : {
             "<si><t>a</t></si><si><t>b</t></si>",
             "<!--<si><t>fake</t></si>--><si><t>b0</t></si><si><r><t>b</t></r><r><rPr><b/></rPr><t>1</t></r></si>",
             "<si><t><![CDATA[x</si>y]]></t></si><si><?pi x?><t xml:space='preserve'> &lt;&amp;&#x41;&#66;&quot;&apos;\r\n</t></si>",
             "<si><t>漢字</t><rPh sb=\"0\" eb=\"1\"><t>かんじ</t></rPh><phoneticPr fontId=\"1\"/></si><si/>",
         })
        seeds.push_back(sstHead + items + "</sst>");
    const std::string sheetHead = std::string(R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns=")") + PackageBuilder::kMainNs
                                  + "\" xmlns:r=\"" + PackageBuilder::kRelNs + "\"><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>";
    for (const char* data : {
             R"(<sheetData><row r="1" s="2" customFormat="1"><c r="A1" t="s"><v>0</v></c><c r="B1" s="1"><v>2.5</v></c></row></sheetData>)",
             R"(<sheetData><row r='1'><c r = 'A1' t = 's' s='5'><v><![CDATA[1]]></v></c><c r="B1" t="&#115;"><v>&#49;</v></c></row></sheetData>)",
             "<sheetData><row r=\"2\"><!--<c r=\"A2\" t=\"s\"><v>0</v></c>--><c r=\"A2\" t=\"s\" cm=\"1\" vm='2'><?pi?><v> 3\n</v></c>"
             "<c r=\"B2\"><f>SUM(A1:A2)&amp;\"&lt;\"</f><v>1</v></c><c r=\"C2\" t=\"inlineStr\"><is><t>in</t><r><t>line</t></r></is></c></row></sheetData>",
             R"(<sheetData/><mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells>)",
         })
        seeds.push_back(sheetHead + data + "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/></worksheet>");
    seeds.push_back(PackageBuilder::defaultStyles());
    seeds.push_back(std::string("<x:worksheet xmlns:x=\"") + PackageBuilder::kMainNs
                    + "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>4</x:v></x:c></x:row></x:sheetData></x:worksheet>");
    return seeds;
}
