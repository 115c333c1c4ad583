// Rewriting the sheet references importSheet turns into external links.

#include "workbook/office/office_refs.h"

#include <QtTest>

using workbook::office::SheetRef;

class TestOfficeRefs : public QObject {
    Q_OBJECT

private slots:
    void findsSheetReferences_data()
    {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<QStringList>("found");   // "url|sheet", url empty for internal
        QTest::newRow("absolute internal") << "=$Sheet2.A1+1" << QStringList{"|Sheet2"};
        QTest::newRow("relative internal with range") << "=SUM(Sheet2.A1:B3)" << QStringList{"|Sheet2"};
        QTest::newRow("3D range names both ends") << "=SUM($Sheet1.A1:$Sheet3.A1)" << QStringList{"|Sheet1", "|Sheet3"};
        QTest::newRow("quoted name with a quote") << "=$'It''s'.B$2" << QStringList{"|It's"};
        QTest::newRow("japanese unquoted") << "=$売上.A1*2" << QStringList{"|売上"};
        QTest::newRow("external")
            << "='file:///tmp/a%20b.xls'#$Data.B2:B15" << QStringList{"file:///tmp/a%20b.xls|Data"};
        QTest::newRow("external quoted sheet")
            << "=SUM('file:///x.xls'#$'Other Sheet'.A1)" << QStringList{"file:///x.xls|Other Sheet"};
        QTest::newRow("broken 3D end") << "=SUM('file:///x.xls'#$Sheet1.A1:'file:///x.xls'#$'#REF!'.A1)"
                                       << QStringList{"file:///x.xls|Sheet1", "file:///x.xls|#REF!"};
        QTest::newRow("string literal is not a reference") << "=\"$Sheet2.A1\"&A1" << QStringList{};
        QTest::newRow("numbers and dotted functions are not")
            << "=1.5+FORECAST.LINEAR(1;A1:A3;B1:B3)+my.name" << QStringList{};
        QTest::newRow("whole column") << "=SUM($Data.$B:$B)" << QStringList{"|Data"};
    }
    void findsSheetReferences()
    {
        QFETCH(QString, formula);
        QFETCH(QStringList, found);
        QStringList got;
        for (const SheetRef& r : workbook::office::findSheetRefs(formula.toStdString()))
            got << QString::fromStdString(r.url + "|" + r.sheet);
        QCOMPARE(got, found);
    }

    void rewritesOnlyWhatIsRenamed_data()
    {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<QString>("exp");
        QTest::newRow("external to the copy")
            << "='file:///s.xls'#$Data.B2:B15" << "=$'Data (2)'.B2:B15";
        QTest::newRow("unknown sheet keeps its link")
            << "='file:///s.xls'#$Other.A1+'file:///s.xls'#$Data.A1" << "='file:///s.xls'#$Other.A1+$'Data (2)'.A1";
        QTest::newRow("internal relative stays relative") << "=Data.A1" << "='Data (2)'.A1";
        QTest::newRow("quote in the new name") << "=$Q.A1" << "=$'It''s'.A1";
        QTest::newRow("range ends renamed together")
            << "=SUM('file:///s.xls'#$Data.A1:'file:///s.xls'#$Q.B2)" << "=SUM($'Data (2)'.A1:$'It''s'.B2)";
        QTest::newRow("range half here is left whole")
            << "=SUM('file:///s.xls'#$Data.A1:'file:///s.xls'#$Other.A1)+$Data.C1"
            << "=SUM('file:///s.xls'#$Data.A1:'file:///s.xls'#$Other.A1)+$'Data (2)'.C1";
    }
    void rewritesOnlyWhatIsRenamed()
    {
        QFETCH(QString, formula);
        QFETCH(QString, exp);
        const auto rename = [](const SheetRef& r) -> std::optional<std::string> {
            if (r.sheet == "Data") return "Data (2)";
            if (r.sheet == "Q") return "It's";
            return std::nullopt;
        };
        QCOMPARE(QString::fromStdString(workbook::office::rewriteSheetRefs(formula.toStdString(), rename)), exp);
    }

    void findsRangesAcrossSheetsOfAnotherFile()
    {
        using workbook::office::hasExternalSheetSpan;
        QVERIFY(hasExternalSheetSpan("=SUM('file:///s.xls'#$Sheet1.A1:'file:///s.xls'#$Sheet3.A1)"));
        QVERIFY(!hasExternalSheetSpan("=SUM('file:///s.xls'#$Sheet1.A1:'file:///s.xls'#$Sheet1.B1)"));
        QVERIFY(!hasExternalSheetSpan("=SUM($Sheet1.A1:$Sheet3.A1)"));
        QVERIFY(!hasExternalSheetSpan("='file:///s.xls'#$Sheet1.A1+'file:///s.xls'#$Sheet3.A1"));
    }

    void measuresStringLiterals()
    {
        QCOMPARE(workbook::office::longestStringLiteral("=A1&\"abc\"&\"de\"\"f\""), std::size_t(4));
        QCOMPARE(workbook::office::longestStringLiteral("=\"日本語\""), std::size_t(3));
        QCOMPARE(workbook::office::longestStringLiteral("=A1"), std::size_t(0));
    }
};

QTEST_APPLESS_MAIN(TestOfficeRefs)
#include "test_office_refs.moc"
