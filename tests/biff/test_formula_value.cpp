#include "workbook/biff/formula_value.h"

#include <QTest>

#include <cmath>

using namespace workbook::biff;
using Kind = FormulaResult::Kind;

Q_DECLARE_METATYPE(FormulaResult)
Q_DECLARE_METATYPE(std::string)

namespace {

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// A FORMULA record's data: row, column, ixfe, value, flags, chn, cce 3, ptgInt 1.
std::string formulaWith(const std::string& value)
{
    return bytes({0x01, 0x00, 0x02, 0x00, 0x0F, 0x00}) + value + bytes({0x02, 0x00, 0, 0, 0, 0, 0x03, 0x00, 0x1E, 0x01, 0x00});
}

} // namespace

class TestFormulaValue : public QObject {
    Q_OBJECT

private slots:
    void readsAndWritesEachKind_data();
    void readsAndWritesEachKind();
    void malformedThrows();
    void textResultInStringRecord();
};

void TestFormulaValue::readsAndWritesEachKind_data()
{
    QTest::addColumn<std::string>("value");
    QTest::addColumn<FormulaResult>("result");
    QTest::newRow("number 1.5") << bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}) << FormulaResult{Kind::Number, 1.5};
    QTest::newRow("number -0") << bytes({0, 0, 0, 0, 0, 0, 0, 0x80}) << FormulaResult{Kind::Number, -0.0};
    QTest::newRow("text, STRING follows") << bytes({0, 0, 0, 0, 0, 0, 0xFF, 0xFF}) << FormulaResult{Kind::String};
    QTest::newRow("TRUE") << bytes({1, 0, 1, 0, 0, 0, 0xFF, 0xFF}) << FormulaResult{Kind::Bool, 0, true};
    QTest::newRow("FALSE") << bytes({1, 0, 0, 0, 0, 0, 0xFF, 0xFF}) << FormulaResult{Kind::Bool, 0, false};
    QTest::newRow("#DIV/0!") << bytes({2, 0, 0x07, 0, 0, 0, 0xFF, 0xFF}) << FormulaResult{Kind::Error, 0, false, 0x07};
    QTest::newRow("#N/A") << bytes({2, 0, 0x2A, 0, 0, 0, 0xFF, 0xFF}) << FormulaResult{Kind::Error, 0, false, 0x2A};
    QTest::newRow("empty text") << bytes({3, 0, 0, 0, 0, 0, 0xFF, 0xFF}) << FormulaResult{Kind::Empty};
}

void TestFormulaValue::readsAndWritesEachKind()
{
    QFETCH(std::string, value);
    QFETCH(FormulaResult, result);
    const std::string record = formulaWith(value);
    const FormulaResult got = formulaResult(record);
    QCOMPARE(static_cast<int>(got.kind), static_cast<int>(result.kind));
    QVERIFY(got == result);
    if (got.kind == Kind::Number) QCOMPARE(std::signbit(got.number), std::signbit(result.number));

    // Written over another value, the bytes come out as Excel stores them and the
    // rest of the record is untouched.
    std::string other = formulaWith(bytes({2, 0, 0x17, 0, 0, 0, 0xFF, 0xFF}));
    putFormulaResult(other, result);
    QCOMPARE(other, record);
}

void TestFormulaValue::malformedThrows()
{
    QVERIFY_THROWS_EXCEPTION(BiffError, formulaResult(bytes({1, 0, 2, 0, 0, 0, 0, 0})));
    QVERIFY_THROWS_EXCEPTION(BiffError, formulaResult(formulaWith(bytes({9, 0, 0, 0, 0, 0, 0xFF, 0xFF}))));
    std::string shortOne(10, '\0');
    QVERIFY_THROWS_EXCEPTION(BiffError, putFormulaResult(shortOne, FormulaResult{}));
    Record notString;
    notString.id = 0x0204;
    QVERIFY_THROWS_EXCEPTION(BiffError, stringResult(notString));
}

void TestFormulaValue::textResultInStringRecord()
{
    const std::u16string text = u"計算結果" + std::u16string(9000, u'x');
    std::string stream;
    writeStringResult(stream, text);
    RecordReader reader(stream);
    Record r;
    QVERIFY(reader.next(r));
    QCOMPARE(r.id, kStringRecord);
    QVERIFY(!r.continues.empty());
    QCOMPARE(stringResult(r), text);
    QVERIFY(!reader.next(r));
}

QTEST_APPLESS_MAIN(TestFormulaValue)
#include "test_formula_value.moc"
