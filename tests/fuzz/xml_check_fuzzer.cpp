// The XML check against pugixml: whatever the check calls well-formed, pugixml
// must read too (pugixml accepts more than XML allows, so only this direction is
// a fault), and no input may crash or hang the check.
//
// And the check against the engine's tokenizer, which alone checks the sheets:
// on UTF-8 text (a UTF-16 sheet goes to the check) it refuses whatever the check
// refuses, and a document type the check stops at is one to the tokenizer too.

#include "fuzz_target.h"
#include "workbook/ooxml/xml_check.h"
#include "workbook/ooxml/xml_scanner.h"

#include <pugixml.hpp>

namespace {

void compareWithTheTokenizer(std::string_view bytes, const workbook::ooxml::XmlFault& fault)
{
    using workbook::ooxml::XmlScanner;
    if (workbook::ooxml::isUtf16Xml(bytes)) return;
    XmlScanner scanner;
    workbook::ooxml::XmlToken token;
    std::size_t pos = 0;
    XmlScanner::Step step;
    do step = scanner.next(bytes, pos, true, token);
    while (step == XmlScanner::Step::Token);
    if (!fault) return;
    fuzz::check(step == XmlScanner::Step::Error, "the tokenizer passed XML that the check refuses");
    fuzz::check(!scanner.error().empty(), "the tokenizer refused without a reason");
    // The two may place one fault a few bytes apart (a tag's start, a name's
    // byte); a document type is found where it stands, unless a fault before it
    // stopped the tokenizer first.
    if (fault.kind == workbook::ooxml::XmlFault::Kind::DocumentType)
        fuzz::check(scanner.refusedDoctype() || scanner.errorOffset() < fault.offset, "the tokenizer took a document type for another fault");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const workbook::ooxml::XmlFault fault = workbook::ooxml::checkXml(bytes);
    compareWithTheTokenizer(bytes, fault);
    if (fault) {
        fuzz::check(!fault.why.empty(), "a fault without a reason");
        return 0;
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_auto);
    fuzz::check(bool(parsed), "the check passed XML that pugixml refuses");
    fuzz::check(bool(doc.document_element()), "the check passed a document without a root");
    return 0;
}

std::vector<std::string> fuzzSeeds()
{
    return {
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<sst count=\"2\"><si><t>a</t></si><si><t xml:space=\"preserve\"> b </t></si></sst>",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- <si>x</si> --><?mso x?><a><![CDATA[</si> & <]]><!----></a>",
        "<c r = 'A1'\tt =\n\"s\" ><v>&#49;&#x32;&amp;&lt;&gt;&quot;&apos;</v></c>",
        "<名前 属性=\"値\">日本語 \xF0\x9F\x98\x80</名前>",
        std::string("\xFF\xFE<\0a\0 \0b\0=\0\"\0x\0\"\0/\0>\0", 20),
        std::string("\0<\0a\0>\0x\0<\0/\0a\0>", 16),
        "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\"><c r=\"A1\"><f>SUM(B1:B2)</f><v>3</v></c></row></sheetData></worksheet>",
    };
}
