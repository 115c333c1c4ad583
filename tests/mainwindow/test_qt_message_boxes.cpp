// The real message boxes: icon, title and line breaks as the user sees them.

#include "mainwindow/qt_message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using Icon = workbook::BoxMessage::Icon;

// Shows real message boxes and closes them from a timer queued beforehand, because show and
// askYesNo block until the box is gone. What the box looked like is copied into Seen while it is
// open and compared after the call returns.
class TestQtMessageBoxes : public QObject {
    Q_OBJECT

private slots:
    void showsAsGiven_data();
    void showsAsGiven();
    void questionAnswers_data();
    void questionAnswers();
    void longListGoesToScrollableDetails();

private:
    struct Seen {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        QString text;
        bool plain = false;
    };
    // Reads the box once it is open, then presses `button` (or closes it).
    static void closeWhenOpen(Seen& seen, QMessageBox::StandardButton button)
    {
        // Starting the timer first is essential: queued after the blocking call, it would never
        // get to run. seen is filled by reference, so it has to live until the box closes.
        QTimer::singleShot(0, [&seen, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // The text format is noted because Qt's default guesses whether a text is rich, and a
            // file name with tags in it would then be drawn as markup.
            seen = {box->icon(), box->windowTitle(), box->text(), box->textFormat() == Qt::PlainText};
            // button() gives null when the box lacks that button; reject then closes the box so
            // that the test cannot hang on it.
            if (QAbstractButton* b = box->button(button))
                b->click();
            else
                box->reject();
        });
    }
};

void TestQtMessageBoxes::showsAsGiven_data()
{
    // The icons travel as int, a type the test tables know without registration, and are cast back
    // in the test.
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expIcon");
    QTest::addColumn<QString>("expTitle");
    QTest::addColumn<QString>("expText");

    QTest::newRow("no icon, the application's title")
        << int(Icon::None) << "" << "ﾊﾞｰｼﾞｮﾝ確定しました" << int(QMessageBox::NoIcon) << "Brinvale" << "ﾊﾞｰｼﾞｮﾝ確定しました";
    QTest::newRow("warning with its own title; a lone CR is a line break")
        << int(Icon::Warning) << "ﾊﾞｰｼﾞｮﾝ選択" << "Excelのﾊﾞｰｼﾞｮﾝを選択して下さい\r選択しないとこの機能はつかえません"
        << int(QMessageBox::Warning) << "ﾊﾞｰｼﾞｮﾝ選択" << "Excelのﾊﾞｰｼﾞｮﾝを選択して下さい\n選択しないとこの機能はつかえません";
    // CR LF has to count as one unit: "\r\nb" becomes "\nb". Turning each character into a break
    // by itself would give "\n\nb", with an empty line between.
    QTest::newRow("CR LF is one line break; markup stays text")
        << int(Icon::Warning) << "" << "<b>a.xlsx</b>\r\nb" << int(QMessageBox::Warning) << "Brinvale" << "<b>a.xlsx</b>\nb";
}

void TestQtMessageBoxes::showsAsGiven()
{
    QFETCH(int, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, expIcon);
    QFETCH(QString, expTitle);
    QFETCH(QString, expText);

    QtMessageBoxes boxes;
    Seen seen;
    closeWhenOpen(seen, QMessageBox::Ok);
    boxes.show({text.toStdString(), title.toStdString(), Icon(icon)});
    QCOMPARE(int(seen.icon), expIcon);
    QCOMPARE(seen.title, expTitle);
    QCOMPARE(seen.text, expText);
    QVERIFY(seen.plain);
}

void TestQtMessageBoxes::questionAnswers_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("exp");
    QTest::newRow("Yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("No") << int(QMessageBox::No) << false;
}

void TestQtMessageBoxes::questionAnswers()
{
    QFETCH(int, button);
    QFETCH(bool, exp);
    QtMessageBoxes boxes;
    Seen seen;
    closeWhenOpen(seen, QMessageBox::StandardButton(button));
    // The empty title and the question icon go the same way as in show, but here the button
    // pressed decides the returned value.
    QCOMPARE(boxes.askYesNo({"上書きしますか", "", Icon::Question}), exp);
    QCOMPARE(seen.icon, QMessageBox::Question);
}

void TestQtMessageBoxes::longListGoesToScrollableDetails()
{
    std::string text = "次のシートはコピーできませんでした。";
    // Each entry starts with a CR, so the heading and 300 entries make 301 lines.
    for (int i = 1; i <= 300; ++i) text += "\r・Book" + std::to_string(i) + ".xls：壊れています";
    QString detailed;
    int height = 0;
    // The box exists only while show is running, so its details and height are read here, before
    // OK is clicked.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        detailed = box->detailedText();
        height = box->sizeHint().height();
        box->button(QMessageBox::Ok)->click();
    });
    QtMessageBoxes().show({text, "", Icon::Warning});
    // The last entry must be there, which shows that the list was moved to the details without
    // losing its end.
    QVERIFY(detailed.endsWith(QStringLiteral("Book300.xls：壊れています")));
    // 301 lines within 900 pixels would leave under 3 pixels a line, so this height is possible
    // only if the list is out of the main text.
    QVERIFY2(height < 900, qPrintable(QString::number(height)));
}

QTEST_MAIN(TestQtMessageBoxes)
#include "test_qt_message_boxes.moc"
