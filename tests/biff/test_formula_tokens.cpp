/*
 * Checks the walking, remapping and listing of the tokens in BIFF formulas. A formula comes as two
 * byte strings: rgce holds the tokens, and rgcb holds extra data that some of them consume in
 * token order. walkTokens splits rgce into tokens, remapTokens edits sheet and name indexes in
 * place without changing the size, and tokenUses lists those indexes. Tables of hex text drive the
 * valid and malformed cases, and a final loop damages a valid formula to see that it either throws
 * BiffError or still walks after remapping.
 */
#include "workbook/biff/formula_tokens.h"
#include "workbook/biff/records.h"

#include <QTest>

using namespace workbook::biff;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::size_t>)

namespace {

// "24 01 00 02 00" -> bytes.
std::string hex(const char* text)
{
    std::string out;
    const QByteArray raw = QByteArray::fromHex(QByteArray(text).replace(' ', ""));
    out.assign(raw.constData(), raw.size());
    return out;
}

std::vector<std::size_t> lengthsOf(const std::vector<Token>& tokens)
{
    std::vector<std::size_t> out;
    for (const Token& t : tokens) out.push_back(t.length);
    return out;
}

QString describe(const std::vector<std::size_t>& v)
{
    QStringList parts;
    for (std::size_t n : v) parts << QString::number(n);
    return parts.join(',');
}

} // namespace

class TestFormulaTokens : public QObject {
    Q_OBJECT

private slots:
    void walksEveryToken_data();
    void walksEveryToken();
    void malformedThrows_data();
    void malformedThrows();
    void remapsAndErrorsKeepTheLength();
    void emptyRemapChangesNothing();
    void listsUses();
    void mutatedFormulasThrowOrWalk();
};

void TestFormulaTokens::walksEveryToken_data()
{
    QTest::addColumn<std::string>("rgce");
    QTest::addColumn<std::string>("rgcb");
    QTest::addColumn<std::vector<std::size_t>>("lengths");
    using L = std::vector<std::size_t>;

    QTest::newRow("ptgExp, ptgTbl") << hex("01 02 00 03 00 02 04 00 05 00") << std::string() << L{5, 5};
    QTest::newRow("binary and unary operators, paren, missarg")
        << hex("03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16") << std::string() << L(20, 1);
    // Token, count and flags take 3 bytes, then come the characters: 3 + 3 * 1 = 6 here and 3 + 2
    // * 2 = 7 in the UTF-16 row.
    QTest::newRow("ptgStr 8-bit") << hex("17 03 00 61 62 63") << std::string() << L{6};
    QTest::newRow("ptgStr UTF-16") << hex("17 02 01 42 30 44 30") << std::string() << L{7};
    QTest::newRow("ptgStr empty") << hex("17 00 00") << std::string() << L{3};
    QTest::newRow("ptgElfLel, Rw, Col, RwV, ColV, Radical, RadicalLel, SxName")
        << hex("18 01 02 00 00 00 18 02 00 00 00 00 18 03 00 00 00 00 18 06 00 00 00 00"
               "18 07 00 00 00 00 18 0a 00 00 00 00 18 10 02 00 00 00 18 1d 01 00 00 00")
        << std::string() << L(8, 6);
    // rgcb holds a 4-byte count per token and 4 bytes per cell. The second count, 02 00 00 80, has
    // its top bit set and still stands for two cells, so that bit is not part of the number.
    QTest::newRow("ptgElfRadicalS, ColS, ColSV with their cells in rgcb")
        << hex("18 0b 00 00 00 00 18 0d 00 00 00 00 18 0f 00 00 00 00")
        << hex("01 00 00 00 01 00 02 00  02 00 00 80 00 00 01 00 01 00 01 00  01 00 00 00 05 00 05 00")
        << L{6, 6, 6};
    QTest::newRow("ptgAttr semi, if, goto, sum, baxcel, space, spacesemi")
        << hex("19 01 00 00 19 02 07 00 19 08 03 00 19 10 00 00 19 20 00 00 19 21 00 00 19 40 00 02 19 41 01 01")
        << std::string() << L(8, 4);
    // CHOOSE(A1,1,2,3): the jump table has one offset per choice plus one.
    QTest::newRow("tAttrChoose with its jump table")
        << hex("44 00 00 00 00  19 04 03 00 08 00 0b 00 12 00 19 00"
               "1e 01 00 19 08 0f 00  1e 02 00 19 08 08 00  1e 03 00 19 08 01 00  42 04 64 00")
        << std::string() << L{5, 12, 3, 4, 3, 4, 3, 4, 4};
    QTest::newRow("ptgErr, ptgBool, ptgInt, ptgNum")
        << hex("1c 07 1d 01 1e 2a 00 1f 00 00 00 00 00 00 f0 3f") << std::string() << L{2, 2, 3, 9};
    // Bits 0x60 of the token byte give its class, as in 21, 41 and 61; the length does not depend
    // on them.
    QTest::newRow("ptgFunc, ptgFuncVar in all classes")
        << hex("21 0f 00 41 0f 00 61 0f 00 22 02 04 00 42 02 04 00 62 02 04 00") << std::string() << L{3, 3, 3, 4, 4, 4};
    QTest::newRow("ptgName, ptgRef, ptgRefErr, ptgRefN (value class)")
        << hex("43 01 00 00 00 44 00 00 00 c0 4a 00 00 00 00 4c ff ff ff ff") << std::string() << L{5, 5, 5, 5};
    QTest::newRow("ptgArea, ptgAreaErr, ptgAreaN (array class)")
        << hex("65 00 00 09 00 00 00 02 00 6b 00 00 00 00 00 00 00 00 6d 00 00 01 00 00 c0 00 c0")
        << std::string() << L{9, 9, 9};
    // The extra data is a 2-byte count and 8 bytes per range, 2 + 2 * 8 = 18 here. The 9 bytes of
    // the cached expression stay in rgce and are walked as a token of their own.
    QTest::newRow("ptgMemArea with its ranges, then the area it caches")
        << hex("26 00 00 00 00 09 00 25 00 00 09 00 00 00 02 00")
        << hex("02 00 00 00 09 00 00 00 02 00 0a 00 0b 00 03 00 03 00") << L{7, 9};
    QTest::newRow("ptgMemErr, ptgMemNoMem, ptgMemFunc, ptgMemAreaN, ptgMemNoMemN")
        << hex("27 17 00 00 00 00 00 48 00 00 00 00 00 00 29 05 00 2e 00 00 2f 00 00") << std::string() << L{7, 7, 3, 3, 3};
    QTest::newRow("ptgNameX, ptgRef3d, ptgArea3d, ptgRefErr3d, ptgAreaErr3d")
        << hex("39 01 00 02 00 00 00 5a 00 00 03 00 04 00 3b 01 00 00 00 09 00 00 00 02 00"
               "7c 02 00 00 00 00 00 3d 02 00 00 00 00 00 00 00 00 00")
        << std::string() << L{7, 7, 11, 7, 11};
    // An array starts with its two dimensions stored less one, so 01 01 00 means 2 * 2 = 4 values.
    // A string value has a type byte, a 2-byte count, flags and characters; the other values here
    // take 9 bytes. The second array can only be found by measuring the first to its end.
    QTest::newRow("two ptgArrays: constants in rgcb in token order, strings included")
        << hex("60 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 22 02 04 00")
        << hex("01 01 00  02 02 00 00 61 62  02 01 00 01 42 30  01 00 00 00 00 00 00 f0 3f  04 01 00 00 00 00 00 00 00"
               "00 00 00  10 07 00 00 00 00 00 00 00")
        << L{8, 8, 4};
    QTest::newRow("rgcb with bytes after the last extra") << hex("20 00 00 00 00 00 00 00")
        << hex("00 00 00 00 00 00 00 00 00 00 00 00 ff ff") << L{8};
    QTest::newRow("empty formula") << std::string() << std::string() << L{};
}

void TestFormulaTokens::walksEveryToken()
{
    QFETCH(std::string, rgce);
    QFETCH(std::string, rgcb);
    QFETCH(std::vector<std::size_t>, lengths);
    const std::vector<Token> tokens = walkTokens(rgce, rgcb);
    QCOMPARE(describe(lengthsOf(tokens)), describe(lengths));
    std::size_t at = 0;
    for (const Token& t : tokens) {
        // Offsets must follow on without gaps, and ptg is the raw first byte with its class bits
        // still in it.
        QCOMPARE(t.offset, at);
        QCOMPARE(t.ptg, static_cast<std::uint8_t>(rgce[at]));
        at += t.length;
    }
}

void TestFormulaTokens::malformedThrows_data()
{
    QTest::addColumn<std::string>("rgce");
    QTest::addColumn<std::string>("rgcb");
    QTest::newRow("ptg 0x00") << hex("00") << std::string();
    QTest::newRow("ptg 0x1A (BIFF5 sheet token)") << hex("1a 00 00") << std::string();
    QTest::newRow("ptg 0x30") << hex("30 00 00 00 00") << std::string();
    QTest::newRow("ptg with the reserved high bit") << hex("a4 00 00 00 00") << std::string();
    QTest::newRow("ptgRef cut short") << hex("24 00 00 00") << std::string();
    QTest::newRow("ptgArea3d cut short") << hex("3b 00 00 00 00 00 00 00 00 00") << std::string();
    QTest::newRow("ptgStr longer than the formula") << hex("17 05 00 61 62") << std::string();
    QTest::newRow("ptgStr without its flags") << hex("17 01") << std::string();
    // Count 5 needs 4 + 2 * (5 + 1) = 16 bytes, and there are 8.
    QTest::newRow("jump table past the end") << hex("19 04 05 00 02 00 04 00") << std::string();
    QTest::newRow("unknown attribute") << hex("19 80 00 00") << std::string();
    QTest::newRow("unknown natural-language token") << hex("18 05 00 00 00 00") << std::string();
    QTest::newRow("ptgArray without its constants") << hex("20 00 00 00 00 00 00 00") << std::string();
    QTest::newRow("array constant cut short") << hex("20 00 00 00 00 00 00 00") << hex("01 00 00 01 00 00 00");
    QTest::newRow("array string past rgcb") << hex("40 00 00 00 00 00 00 00") << hex("00 00 00 02 09 00 00 61");
    QTest::newRow("unknown array value type") << hex("60 00 00 00 00 00 00 00") << hex("00 00 00 03 00 00 00 00 00 00 00 00");
    QTest::newRow("ptgMemArea without its ranges") << hex("26 00 00 00 00 00 00") << std::string();
    QTest::newRow("ptgMemArea ranges cut short") << hex("26 00 00 00 00 00 00") << hex("02 00 00 00 00 00 00 00 00 00");
}

void TestFormulaTokens::malformedThrows()
{
    QFETCH(std::string, rgce);
    QFETCH(std::string, rgcb);
    QVERIFY_THROWS_EXCEPTION(BiffError, walkTokens(rgce, rgcb));
    // remapTokens edits its argument, so it gets a copy. Even with an empty remap it has to parse
    // the formula and throw.
    std::string copy = rgce;
    QVERIFY_THROWS_EXCEPTION(BiffError, remapTokens(copy, rgcb, TokenRemap{}));
    QVERIFY_THROWS_EXCEPTION(BiffError, tokenUses(rgce, rgcb));
}

// Sheet 0 moves to 5, sheet 1 leaves the result, name 3 is dropped, name 4 becomes 8,
// and an add-in name moves to another SUPBOOK. Every token keeps its length and its
// neighbours do not move.
void TestFormulaTokens::remapsAndErrorsKeepTheLength()
{
    const std::string rgce = hex(
        "5a 00 00 03 00 04 00"              // ptgRef3dV   ixti 0
        "3b 01 00 00 00 09 00 00 00 02 00"  // ptgArea3d   ixti 1
        "7c 02 00 00 00 00 00"              // ptgRefErr3dA ixti 2
        "03"                                // +
        "43 03 00 00 00"                    // ptgNameV 3
        "23 04 00 00 00"                    // ptgName 4
        "39 01 00 02 00 00 00"              // ptgNameX ixti 1, name 2
        "39 00 00 01 00 00 00"              // ptgNameX ixti 0, name 1
        "42 03 ff 00");                     // funcvar
    TokenRemap remap;
    // An empty optional means that the sheet is gone, and the token becomes its error form.
    remap.externSheet = [](std::uint16_t ixti) -> std::optional<std::uint16_t> {
        if (ixti == 0) return 5;
        if (ixti == 2) return 6;
        return std::nullopt;
    };
    remap.errorIxti = 9;
    remap.name = [](std::uint16_t name) -> std::optional<std::uint16_t> {
        if (name == 3) return std::nullopt;
        return static_cast<std::uint16_t>(name * 2);
    };
    // Index and name travel as a pair, since the name only has meaning within its SUPBOOK: 0 and 1
    // become 7 and 2.
    remap.nameX = [](std::uint16_t ixti, std::uint16_t name) -> std::optional<std::pair<std::uint16_t, std::uint16_t>> {
        if (ixti == 1) return std::nullopt;
        return std::pair<std::uint16_t, std::uint16_t>{7, static_cast<std::uint16_t>(name + 1)};
    };

    std::string out = rgce;
    // Seven of the nine tokens refer to a sheet or name; the + and the function are not counted.
    QCOMPARE(remapTokens(out, {}, remap), std::size_t(7));
    // An error value takes 2 bytes, so the rest of a dropped name is filled with tokens that leave
    // the value alone: 2 + 3 parentheses = 5 for ptgName, and 4 for the space + 2 + 1 = 7 for
    // ptgNameX.
    const std::string expected = hex(
        "5a 05 00 03 00 04 00"
        "3d 09 00 00 00 09 00 00 00 02 00"   // ptgAreaErr3d, class kept, ixti from errorIxti
        "7c 06 00 00 00 00 00"
        "03"
        "1c 1d 15 15 15"                     // #NAME? in parentheses
        "23 08 00 00 00"
        "19 40 00 01 1c 1d 15"               // one space, #NAME?, parentheses
        "39 07 00 02 00 00 00"
        "42 03 ff 00");
    QCOMPARE(QByteArray::fromStdString(out).toHex(' '), QByteArray::fromStdString(expected).toHex(' '));
    // The filler raises the token count from 9 to 14, so the check compares where the last token
    // starts. Jump distances in ptgAttr are counted in bytes and rely on such offsets.
    QCOMPARE(walkTokens(out).back().offset, walkTokens(rgce).back().offset);

    // Ref3d made an error keeps its value class; without errorIxti the old ixti stays.
    std::string ref = hex("5a 01 00 00 00 00 00");
    TokenRemap drop;
    drop.externSheet = [](std::uint16_t) -> std::optional<std::uint16_t> { return std::nullopt; };
    QCOMPARE(remapTokens(ref, {}, drop), std::size_t(1));
    QCOMPARE(QByteArray::fromStdString(ref).toHex(' '), QByteArray("5c 01 00 00 00 00 00"));
}

void TestFormulaTokens::emptyRemapChangesNothing()
{
    // Array constants whose bytes look like 3d tokens must not be taken for them.
    const std::string rgce = hex("60 00 00 00 00 00 00 00 3a 00 00 00 00 00 00");
    const std::string rgcb = hex("00 00 00 02 03 00 00 3a 3b 3c");
    std::string out = rgce;
    QCOMPARE(remapTokens(out, rgcb, TokenRemap{}), std::size_t(0));
    QCOMPARE(out, rgce);
    // A callback that returns the index it was given counts as no change, so the result is 0
    // although rgce holds a ptgRef3d.
    TokenRemap same;
    same.externSheet = [](std::uint16_t ixti) -> std::optional<std::uint16_t> { return ixti; };
    QCOMPARE(remapTokens(out, rgcb, same), std::size_t(0));
    QCOMPARE(out, rgce);
}

void TestFormulaTokens::listsUses()
{
    const std::string rgce = hex(
        "17 03 00 3a 3b 23"                 // a string whose characters look like tokens
        "3a 02 00 00 00 00 00 23 04 00 00 00 5d 07 00 00 00 00 00 00 00 00 00"
        "59 03 00 01 00 00 00 63 02 00 00 00 03 03");
    const TokenUses uses = tokenUses(rgce);
    // Indexes come in token order, not sorted. The 7 is from a ptgAreaErr3d, so error tokens count
    // as uses too.
    QCOMPARE(uses.ixtis, (std::vector<std::uint16_t>{2, 7, 3}));
    // The name 1 inside ptgNameX is left out, since it counts within a SUPBOOK; its ixti 3 is
    // listed above.
    QCOMPARE(uses.names, (std::vector<std::uint16_t>{4, 2}));
}

// Damaged formulas either walk (and remap within their bounds) or throw BiffError.
void TestFormulaTokens::mutatedFormulasThrowOrWalk()
{
    const std::string rgce = hex("60 00 00 00 00 00 00 00 19 04 01 00 04 00 08 00 3a 01 00 00 00 00 00"
                                 "17 02 01 42 30 44 30 26 00 00 00 00 09 00 25 00 00 09 00 00 00 02 00"
                                 "39 00 00 01 00 00 00 43 02 00 00 00 18 0b 00 00 00 00 42 03 64 00");
    // Three tokens draw on these 38 bytes in turn: ptgArray takes 20, ptgMemArea 10 and
    // ptgElfRadicalS 8.
    const std::string rgcb = hex("01 00 00 02 02 00 01 42 30 44 30 01 00 00 00 00 00 00 f0 3f"
                                 "01 00 00 00 09 00 00 00 02 00 01 00 00 00 01 00 01 00");
    // The undamaged formula has to walk first, or the loop would only test rejection.
    QCOMPARE(walkTokens(rgce, rgcb).size(), std::size_t(10));
    TokenRemap drop;
    drop.externSheet = [](std::uint16_t) -> std::optional<std::uint16_t> { return std::nullopt; };
    drop.name = [](std::uint16_t) -> std::optional<std::uint16_t> { return std::nullopt; };
    drop.nameX = [](std::uint16_t, std::uint16_t) -> std::optional<std::pair<std::uint16_t, std::uint16_t>> { return std::nullopt; };
    std::uint32_t seed = 777;
    // The product wraps modulo 2^32, and the fixed seed gives the same rounds on every run, so a
    // failure can be repeated.
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int threw = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string a = rgce;
        std::string b = rgcb;
        for (int k = 0; k < 3; ++k) {
            std::string& target = next() % 2 ? a : b;
            // The new value is the high byte of the draw, because the low bits of such a generator
            // repeat after a few steps.
            target[next() % target.size()] = static_cast<char>(next() >> 24);
        }
        // Both copies are fresh in each round and not empty here, so the modulo cannot divide by
        // zero; the new size is always smaller than the old.
        if (next() % 4 == 0) a.resize(next() % a.size());
        if (next() % 4 == 0) b.resize(next() % b.size());
        const std::size_t size = a.size();
        try {
            // Only BiffError counts as a rejection; another exception type would leave the loop
            // and the test.
            remapTokens(a, b, drop);
        } catch (const BiffError&) {
            ++threw;
            continue;
        }
        // What was remapped is a formula again, of the same length.
        QCOMPARE(a.size(), size);
        // Stands outside the try block, so the test fails if the remapped tokens no longer parse
        // with the same rgcb.
        walkTokens(a, b);
    }
    QVERIFY(threw > 0);
}

QTEST_APPLESS_MAIN(TestFormulaTokens)
#include "test_formula_tokens.moc"
