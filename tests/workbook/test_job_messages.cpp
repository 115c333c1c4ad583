// What a finished job tells the user, from its report alone.

#include "workbook/job_messages.h"

#include <QtTest>

using workbook::BoxMessage;
using workbook::Problem;
using workbook::Report;
using Icon = BoxMessage::Icon;

// Feeds hand-built reports to the functions that word a job's outcome and compares the resulting
// boxes, their order included. No job runs and no file is touched: done() and withEnd() make the
// reports, completion() and warning() make the expected boxes, and shown() turns both sides into
// text for the comparison. Report and the box list are declared as metatypes so that they can be
// columns of the data tables. The overwrite question is checked separately, from a list of names.
Q_DECLARE_METATYPE(Report)
Q_DECLARE_METATYPE(std::vector<BoxMessage>)

namespace {

// Gives a report with files written and nothing else set; the rows add failures, left-out sheets
// or notices to it as they need.
Report done(std::vector<std::filesystem::path> written)
{
    Report report;
    report.written = std::move(written);
    return report;
}

Report withEnd(Report::End end, std::string reason = {})
{
    Report report;
    report.end = end;
    report.stopReason = std::move(reason);
    return report;
}

// This reason already names its book and sheet, so the message must show it unchanged. kNotice
// below has a reason that names neither, and there the message puts "B.xlsm のシート「Sheet1」：" in
// front.
const Problem kLeftOut{"A.xlsx", "Chart1", "A.xlsx のシート「Chart1」をコピーできません（壊れた図形があります）"};
const Problem kNotice{"B.xlsm", "Sheet1", "マクロは .xlsx に保存できないため含まれていません"};
const Problem kSaveFailed{"新ExcelFile.xlsx", "", "新ExcelFile.xlsx を保存できません（ディスクがいっぱいです）"};

// The two kinds of box differ in more than the icon: a completion has an empty title, a warning
// carries the program's name.
BoxMessage completion(std::string text) { return {std::move(text), "", Icon::None}; }
BoxMessage warning(std::string text) { return {std::move(text), "Brinvale", Icon::Warning}; }

// Flattens the boxes to one line each, as [text|title|icon number], so that a failed comparison
// prints what differs. The texts break their lines with \r, which leaves \n free to separate
// boxes.
QString shown(const std::vector<BoxMessage>& boxes)
{
    QStringList out;
    for (const BoxMessage& box : boxes)
        out << QString("[%1|%2|%3]").arg(QString::fromStdString(box.text), QString::fromStdString(box.title)).arg(int(box.icon));
    return out.join("\n");
}

} // namespace

class TestJobMessages : public QObject {
    Q_OBJECT

private slots:
    void messages_data()
    {
        // merge chooses which of the two functions the row tests. newFormat reaches only
        // mergeMessages(), so its value has no effect in the split rows.
        QTest::addColumn<bool>("merge");
        QTest::addColumn<bool>("newFormat");
        QTest::addColumn<Report>("report");
        QTest::addColumn<std::vector<BoxMessage>>("exp");

        QTest::newRow("merge .xlsx written") << true << true << done({"/f/新ExcelFile.xlsx"})
                                             << std::vector{completion("新ExcelFile.xlsxでコピーしました")};
        QTest::newRow("merge .xls written") << true << false << done({"/f/新ExcelFile.xls"})
                                            << std::vector{completion("新ExcelFile.xlsでコピーしました")};
        Report partly = done({"/f/新ExcelFile.xlsx"});
        // Left-out sheets and notices share one warning box: the sheets come first, and \r\r
        // leaves an empty line before the notices.
        partly.leftOut = {kLeftOut};
        partly.notices = {kNotice};
        QTest::newRow("merge with a sheet left out and a notice: completion, then one warning")
            << true << true << partly
            << std::vector{completion("新ExcelFile.xlsxでコピーしました"),
                           warning("次のシートはコピーできませんでした。\r"
                                   "・A.xlsx のシート「Chart1」をコピーできません（壊れた図形があります）\r\r"
                                   "次の内容は引き継げませんでした。\r"
                                   "・B.xlsm のシート「Sheet1」：マクロは .xlsx に保存できないため含まれていません")};
        Report informed = done({"/f/新ExcelFile.xlsx"});
        // The last field, true, marks a notice about a change of form in which no content was
        // lost. Such a notice goes into an information box after the warning, while kNotice stays
        // in the warning.
        informed.notices = {kNotice, {"C.xlsx", "", "C.xlsx は日付の基準 (1904 年) が異なるため、日付のセルは結果のブックの基準に合わせました", true}};
        QTest::newRow("a notice that lost nothing: an information box of its own, after the warning")
            << true << true << informed
            << std::vector{completion("新ExcelFile.xlsxでコピーしました"),
                           warning("次の内容は引き継げませんでした。\r"
                                   "・B.xlsm のシート「Sheet1」：マクロは .xlsx に保存できないため含まれていません"),
                           BoxMessage{"次の点は元のブックと違う形で引き継ぎました（内容は失われていません）。\r"
                                      "・C.xlsx は日付の基準 (1904 年) が異なるため、日付のセルは結果のブックの基準に合わせました",
                                      "Brinvale", Icon::Information}};
        Report onlyInformed = done({"/f/新ExcelFile.xlsx"});
        onlyInformed.notices = {informed.notices.back()};
        QTest::newRow("only lossless notices: the job still counts as everything written")
            << true << true << onlyInformed
            << std::vector{completion("新ExcelFile.xlsxでコピーしました"), BoxMessage{"次の点は元のブックと違う形で引き継ぎました（内容は失われていません）。\r"
                                      "・C.xlsx は日付の基準 (1904 年) が異なるため、日付のセルは結果のブックの基準に合わせました",
                                      "Brinvale", Icon::Information}};
        // A lossless notice alone does not spoil the full success, but kNotice in the other report
        // does. The check sits here because both reports are local to this function.
        QVERIFY(onlyInformed.everythingWritten());
        QVERIFY(!informed.everythingWritten());
        // written stays empty, so no completion may be shown. The save failure is told before the
        // left-out sheet, both in one box.
        Report unsaved;
        unsaved.saveFailures = {kSaveFailed};
        unsaved.leftOut = {kLeftOut};
        QTest::newRow("merge whose save failed: no completion")
            << true << true << unsaved
            << std::vector{warning("次のファイルを保存できませんでした。\r"
                                   "・新ExcelFile.xlsx を保存できません（ディスクがいっぱいです）\r\r"
                                   "次のシートはコピーできませんでした。\r"
                                   "・A.xlsx のシート「Chart1」をコピーできません（壊れた図形があります）")};
        QTest::newRow("stopped") << true << true << withEnd(Report::End::Stopped, "A.xlsx は壊れています")
                                 << std::vector{warning("A.xlsx は壊れています")};
        QTest::newRow("nothing selected") << true << false << withEnd(Report::End::NothingSelected)
                                          << std::vector{warning("ファイルが選択されていません")};
        // Declining was the user's choice, so the box has the plain look of a completion, but its
        // text says that nothing was written.
        QTest::newRow("declined says nothing was written") << false << true << withEnd(Report::End::Declined)
                                                           << std::vector{completion("既にあるファイルを上書きしないため、何も書き込みませんでした")};
        // The completion for a split names the source book that messages() passes in, not the
        // files that were written.
        QTest::newRow("split written") << false << true << done({"/f/新Book1.1.xlsx", "/f/新Book1.2.xlsx"})
                                       << std::vector{completion("Book1.xlsx分割しました")};
        Report splitLeftOut = done({"/f/新Book1.1.xlsx"});
        splitLeftOut.leftOut = {{"Book1.xlsx", "S2", "壊れた図形があります"}};
        QTest::newRow("split with a sheet left out: completion, then the warning")
            << false << true << splitLeftOut
            << std::vector{completion("Book1.xlsx分割しました"),
                           warning("次のシートはコピーできませんでした。\r・Book1.xlsx のシート「S2」：壊れた図形があります")};
        // One file was written, yet a single failed save is enough to withhold the completion.
        Report splitUnsaved = done({"/f/新Book1.1.xlsx"});
        splitUnsaved.saveFailures = {{"新Book1.2.xlsx", "", "新Book1.2.xlsx を保存できません"}};
        QTest::newRow("split with a file unsaved: no completion")
            << false << true << splitUnsaved
            << std::vector{warning("次のファイルを保存できませんでした。\r・新Book1.2.xlsx を保存できません")};
        // Nothing was written and no save failed either, so a box of its own says that no file
        // exists before the warning explains why.
        Report allLeftOut;
        allLeftOut.leftOut = {{"Book1.xlsx", "S1", "壊れています"}};
        QTest::newRow("split that wrote nothing: no completion")
            << false << true << allLeftOut
            << std::vector{warning("書き込んだファイルはありません"),
                           warning("次のシートはコピーできませんでした。\r・Book1.xlsx のシート「S1」：壊れています")};
    }
    void messages()
    {
        QFETCH(bool, merge);
        QFETCH(bool, newFormat);
        QFETCH(Report, report);
        QFETCH(std::vector<BoxMessage>, exp);
        // The source name is fixed, so every split row has to expect Book1.xlsx in its completion.
        const std::vector<BoxMessage> got = merge ? workbook::mergeMessages(report, newFormat)
                                                  : workbook::splitMessages(report, "Book1.xlsx");
        QCOMPARE(shown(got), shown(exp));
    }

    void overwriteQuestion_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("exp");
        QTest::newRow("one file is named") << QStringList{"新ExcelFile.xlsx"} << "新ExcelFile.xlsx は既にあります。\r上書きしますか？";
        QTest::newRow("several files are counted")
            << QStringList{"新Book11.xls", "新Book12.xls"} << "2 個のファイルが既にあります（新Book11.xls、新Book12.xls）。\r上書きしますか？";
        // Six names are given: the count says 6, the first five are listed and "ほか" stands for the
        // rest. With fewer names, as in the row above, that word does not appear.
        QTest::newRow("many files name five")
            << QStringList{"a", "b", "c", "d", "e", "f"} << "6 個のファイルが既にあります（a、b、c、d、e、ほか）。\r上書きしますか？";
    }
    void overwriteQuestion()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, exp);
        std::vector<std::string> existing;
        for (const QString& name : names) existing.push_back(name.toStdString());
        const BoxMessage got = workbook::overwriteQuestion(existing);
        QCOMPARE(QString::fromStdString(got.text), exp);
        QCOMPARE(got.title, std::string("Brinvale"));
        QCOMPARE(got.icon, Icon::Question);
    }
};

QTEST_GUILESS_MAIN(TestJobMessages)
#include "test_job_messages.moc"
