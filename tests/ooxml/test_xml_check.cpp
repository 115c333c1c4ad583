// The well-formedness check every XML part of a source passes before an engine
// reads it: legal shapes accepted, every kind of fault and every place a document
// type declaration can hide refused. A sheet is checked by the engine's tokenizer
// instead, in the same pass that reads it: it must judge every case alike, and
// say why in Japanese as the check does.

#include "workbook/ooxml/sheet_stream.h"
#include "workbook/ooxml/xml_check.h"

#include <QtTest>

using workbook::ooxml::XmlFault;

namespace {

// Iterating a QString yields UTF-16 units, so a character beyond U+FFFF goes out as its two
// surrogates, each in the chosen byte order.
QByteArray utf16(const QString& text, bool bigEndian, bool bom)
{
    QByteArray out;
    if (bom) out += bigEndian ? QByteArray("\xFE\xFF", 2) : QByteArray("\xFF\xFE", 2);
    for (QChar c : text) {
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        // The explicit length of 1 keeps zero bytes: 'a' has a high byte of 0, which a C-string
        // constructor would take for the end. Little-endian gives 61 00, big-endian 00 61.
        out += bigEndian ? QByteArray{&hi, 1} + QByteArray{&lo, 1} : QByteArray{&lo, 1} + QByteArray{&hi, 1};
    }
    return out;
}

} // namespace

// One table of cases feeds two tests, checkXml() and the sheet tokenizer, so a row added to
// verdicts_data() holds both to the same verdict.
class TestXmlCheck : public QObject {
    Q_OBJECT

private slots:
    void verdicts_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<int>("kind");   // XmlFault::Kind
        const int ok = int(XmlFault::Kind::None), bad = int(XmlFault::Kind::Malformed), dtd = int(XmlFault::Kind::DocumentType);
        const QByteArray decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
        QTest::newRow("plain") << decl + "<sst count=\"1\"><si><t>a</t></si></sst>" << ok;
        // The CDATA section holds what would be an unmatched end tag and a raw & as markup, and
        // the comment after it is empty; both are legal.
        QTest::newRow("BOM, comments, PI, CDATA") << "\xEF\xBB\xBF" + decl + "<!-- <si>x</si> --><?mso-app x?><a><![CDATA[</si> & <]]><!----></a><!-- after -->" << ok;
        QTest::newRow("spaces around =, both quotes") << QByteArray("<c r = 'A1'\tt =\n\"s\" ><v>&#49;&#x32;&amp;&lt;&gt;&quot;&apos;</v></c>") << ok;
        QTest::newRow("non-ASCII names and text") << QByteArray("<名前 属性=\"値\">日本語 \xF0\x9F\x98\x80</名前>") << ok;
        // C3 97 is U+00D7, the multiplication sign, which XML leaves out of the letters around it
        // that names may use.
        QTest::newRow("name with a character names may not hold") << QByteArray("<a\xC3\x97/>") << bad;
        // The literal is split because a hex escape takes every hex digit that follows: without
        // the break, b would become part of \x80.
        QTest::newRow("name starting with a combining mark") << QByteArray("<a><\xCC\x80" "b/></a>") << bad;
        QTest::newRow("attribute name with a character names may not hold") << QByteArray("<a b\xE3\x80\x80=\"1\"/>") << bad;
        QTest::newRow("PI target with a character names may not hold") << QByteArray("<?p\xC3\x97 x?><a/>") << bad;
        QTest::newRow("U+FFFE in text") << QByteArray("<t>\xEF\xBF\xBE</t>") << bad;
        QTest::newRow("UTF-16 LE with BOM") << utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a b=\"日本\"/>", false, true) << ok;
        QTest::newRow("UTF-16 BE without BOM") << utf16("<a>x</a>", true, false) << ok;
        QTest::newRow("cut") << QByteArray("<sst><si><t>a</t></si>") << bad;
        QTest::newRow("cut in a tag") << QByteArray("<sst><si><t") << bad;
        QTest::newRow("unclosed t") << QByteArray("<si><t>a</si>") << bad;
        QTest::newRow("raw &") << QByteArray("<t>a & b</t>") << bad;
        QTest::newRow("undeclared entity") << QByteArray("<t>&nbsp;</t>") << bad;
        QTest::newRow("reference to NUL") << QByteArray("<t>&#0;</t>") << bad;
        QTest::newRow("invalid UTF-8") << QByteArray("<t>\xC3\x28</t>") << bad;
        // C0 BC would decode to 3C, the character <, in two bytes where one is enough.
        QTest::newRow("overlong UTF-8") << QByteArray("<t>\xC0\xBC</t>") << bad;
        QTest::newRow("UTF-8 surrogate") << QByteArray("<t>\xED\xA0\x80</t>") << bad;
        QTest::newRow("raw control character") << QByteArray("<t>a\x01</t>") << bad;
        QTest::newRow("< in an attribute") << QByteArray("<c r=\"<\"/>") << bad;
        QTest::newRow("unquoted attribute") << QByteArray("<c r=A1/>") << bad;
        QTest::newRow("repeated attribute") << QByteArray("<c r=\"A1\" s=\"1\" r=\"A2\"/>") << bad;
        QTest::newRow("attributes without space") << QByteArray("<c r=\"A1\"s=\"1\"/>") << bad;
        QTest::newRow("]]> in text") << QByteArray("<t>]]></t>") << bad;
        QTest::newRow("-- in a comment") << QByteArray("<a><!-- a -- b --></a>") << bad;
        QTest::newRow("two roots") << QByteArray("<a/><b/>") << bad;
        QTest::newRow("text after the root") << QByteArray("<a/>x") << bad;
        QTest::newRow("no root") << decl << bad;
        QTest::newRow("declaration not first") << QByteArray(" <?xml version=\"1.0\"?><a/>") << bad;
        // The bytes 00 D8 are the unit D800 in little-endian order. The length 2 is needed because
        // the first byte is zero.
        QTest::newRow("lone UTF-16 surrogate") << utf16("<a>x</a>", false, true) + QByteArray("\x00\xD8", 2) << bad;
        QTest::newRow("DOCTYPE in the prolog") << decl + "<!DOCTYPE sst [<!ENTITY a \"b\">]><sst/>" << dtd;
        // The comment and the blanks are each longer than 65,536 bytes, so a search limited to the
        // first 64 KiB would not reach the declaration.
        QTest::newRow("DOCTYPE past 64 KiB") << decl + "<!--" + QByteArray(70000, 'x') + "-->" + QByteArray(70000, ' ') + "<!DOCTYPE a><a/>" << dtd;
        QTest::newRow("DOCTYPE after a comment holding <") << QByteArray("<!-- < --><!DOCTYPE a><a/>") << dtd;
        QTest::newRow("DOCTYPE after a PI holding <") << QByteArray("<?pi <a>?><!DOCTYPE a><a/>") << dtd;
        QTest::newRow("DOCTYPE in UTF-16") << utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE a><a/>", false, true) << dtd;
        QTest::newRow("DOCTYPE inside the root") << QByteArray("<a><!DOCTYPE a></a>") << dtd;
        QTest::newRow("DOCTYPE after the root") << QByteArray("<a/><!DOCTYPE a>") << dtd;
        QTest::newRow("DOCTYPE text in CDATA is text") << QByteArray("<a><![CDATA[<!DOCTYPE a>]]></a>") << ok;
    }
    void verdicts()
    {
        QFETCH(QByteArray, xml);
        QFETCH(int, kind);
        const XmlFault fault = workbook::ooxml::checkXml(std::string_view(xml.constData(), std::size_t(xml.size())));
        QVERIFY2(int(fault.kind) == kind, fault.why.c_str());
        if (fault) QVERIFY(!fault.why.empty());
    }

    // Through SheetStream, as the package check reads a sheet.
    void sheetTokenizerVerdicts_data() { verdicts_data(); }
    void sheetTokenizerVerdicts()
    {
        QFETCH(QByteArray, xml);
        QFETCH(int, kind);
        const std::string_view bytes(xml.constData(), std::size_t(xml.size()));
        // QSKIP leaves just this row; the remaining rows of the table still run.
        if (workbook::ooxml::isUtf16Xml(bytes)) QSKIP("a UTF-16 sheet is checked converted, by the check");
        int got = int(XmlFault::Kind::None);
        std::string why;
        try {
            workbook::ooxml::SheetStream stream(nullptr, nullptr);
            stream.feed(bytes);
            // An input cut short, such as "<sst><si><t", can be told from one still arriving only
            // when the input is declared over, so finish() belongs inside the try.
            stream.finish();
        } catch (const workbook::ooxml::XmlSyntaxError& e) {
            got = int(e.documentType ? XmlFault::Kind::DocumentType : XmlFault::Kind::Malformed);
            why = e.what();
        }
        QVERIFY2(got == kind, why.c_str());
        // A token may be cut anywhere by the chunks the part arrives in: the
        // verdict, the reason and the offset must not depend on where.
        for (const std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(17)}) {
            // It stays empty when nothing is thrown, and so does why, so accepted rows compare
            // equal too. The message carries the byte offset, so one string comparison covers the
            // verdict, the reason and the position.
            std::string chunked;
            try {
                workbook::ooxml::SheetStream stream(nullptr, nullptr);
                // substr() shortens the last piece: 40 bytes in chunks of 17 arrive as 17, 17 and
                // 6.
                for (std::size_t at = 0; at < bytes.size(); at += chunk) stream.feed(bytes.substr(at, chunk));
                stream.finish();
            } catch (const workbook::ooxml::XmlSyntaxError& e) {
                chunked = e.what();
            }
            QVERIFY2(chunked == why, (std::to_string(chunk) + "-byte chunks: " + chunked).c_str());
        }
        if (got == int(XmlFault::Kind::Malformed)) {
            // "XML の形が正しくありません（N バイト目: reason）", the reason in Japanese.
            const std::string_view open = "XML の形が正しくありません（", mark = "バイト目: ", close = "）";
            const std::size_t at = why.find(mark);
            QVERIFY2(why.starts_with(open) && why.ends_with(close) && at != std::string::npos, why.c_str());
            // All sizes are UTF-8 bytes: what is left after the mark, less the closing bracket, is
            // the reason alone.
            const std::string reason = why.substr(at + mark.size(), why.size() - at - mark.size() - close.size());
            // A byte of 0x80 or more shows that the reason is not plain ASCII. The cast matters
            // where char is signed, since such bytes would be negative and the comparison would
            // fail.
            QVERIFY2(std::any_of(reason.begin(), reason.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }), why.c_str());
        }
    }

    void looksLikeXml_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("xml");
        QTest::newRow("markup") << QByteArray("  \n<a/>") << true;
        // A byte order mark is enough by itself: the x after it is no markup, and the answer is
        // still true.
        QTest::newRow("BOM") << QByteArray("\xEF\xBB\xBFx") << true;
        QTest::newRow("UTF-16") << utf16("<a/>", false, false) << true;
        QTest::newRow("PNG") << QByteArray("\x89PNG\r\n") << false;
        QTest::newRow("text") << QByteArray("Name,Value") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void looksLikeXml()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, xml);
        QCOMPARE(workbook::ooxml::looksLikeXml(std::string_view(bytes.constData(), std::size_t(bytes.size()))), xml);
    }
};

// The tests need no window system, so the GUI-less main is used. The .moc include below it is
// required because a Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestXmlCheck)
#include "test_xml_check.moc"
