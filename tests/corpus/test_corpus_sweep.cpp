// Sweeps the real workbooks of the corpus through brinvale-batch: every valid
// .xlsx/.xlsm is merged with a partner and split; each result must pass the
// structural checker and equal its sources as openpyxl and LibreOffice read them.
// Every file of bad/ must be refused with a clear message and leave nothing behind.
//
// The corpus is read in place and copied into a temporary folder per run, because
// the batch writes its results beside its sources.

#include "corpus/sweep_outcomes.h"
#include "support/corpus.h"
#include "batch_run.h"
#include "ooxml_checker.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

namespace {

// Merged after every file, in this order. Their sheet names ("Sheet1" … "Sheet4",
// "Sheet 3") meet many files' own and the new book's blank "Sheet1", so renames and
// the references that follow them are exercised; one has sheet-scoped names of
// the same name on several sheets, a print area and an autofilter (Calibri 11,
// Excel for Windows), the other notes and shared formulas (Calibri 12, Excel for
// Mac), so each file meets a book of another Normal font.
const QStringList kPartners = {"xlsx/xw_defined_name01.xlsx", "xlsx/sjs_comments_stress_test.xlsx"};
const QString kSubstitutePartner = "xlsx/sjs_named_ranges_2011.xlsx";

// Corpus files whose own author left something the checker rightly reports.
const QMap<QString, QString> kCheckerQuirks = {
    // Excel saved Sheet2 and the chart sheet selected together: it opens as a group.
    {"xlsx/xw_chartsheet02.xlsx", "2 sheets are tab-selected"},
};

struct MergeCase {
    QString file;
    QStringList partners;
};

QString corpusPath() { return testsupport::corpusRoot(); }

// Files openpyxl itself cannot load, from the corpus manifest's notes: only the
// openpyxl comparison is skipped for them.
QMap<QString, QString> openpyxlBlindFiles(const QString& corpus)
{
    QMap<QString, QString> out;
    QFile f(corpus + "/MANIFEST.tsv");
    if (!f.open(QIODevice::ReadOnly)) return out;
    QTextStream in(&f);
    in.readLine();
    while (!in.atEnd()) {
        const QStringList cols = in.readLine().split('\t');
        if (cols.size() < 8) continue;
        const QString notes = cols.last();
        if (notes.contains("openpyxl 3.0.9: fails") || notes.contains("openpyxl 3.0.9 (Debian) fails"))
            out[cols[0]] = "openpyxl 3.0.9 cannot load the source (corpus manifest)";
    }
    return out;
}

QStringList validFiles(const QString& corpus)
{
    QStringList out;
    for (const QString folder : {"xlsx", "xlsm"})
        for (const QString& name : QDir(corpus + "/" + folder).entryList(QDir::Files, QDir::Name))
            out << folder + "/" + name;
    return out;
}

} // namespace

class TestCorpusSweep : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void mergeEveryValidFile();
    void mergeEachLinkedFileWithItself();
    void splitEveryValidFile();
    void refuseEveryBadFile();
    void checkerPassesEverySource();

private:
    // Copies rel (and more) into a fresh folder; returns the folder.
    QString stage(const QStringList& rels);
    // Merges each file with its partners (or with copies of them, named "copy_…")
    // and reads every result back.
    void sweepMerges(const char* what, const QList<MergeCase>& cases, bool partnersAreCopies);
    void checkStructure(const QString& result, sweep::Outcome& outcome);
    void expectOnly(const QString& folder, const QStringList& names, sweep::Outcome& outcome);
    // Runs the readers over every job at once (one LibreOffice for the whole run)
    // and files each difference under its corpus file.
    void compareAll(const QJsonArray& jobs, const QMap<QString, QString>& jobFile, QMap<QString, sweep::Outcome>& outcomes);

    QString m_corpus;
    QMap<QString, QString> m_openpyxlBlind;
    QTemporaryDir m_work;
    int m_serial = 0;
};

void TestCorpusSweep::initTestCase()
{
    CORPUS_OR_SKIP("xlsx", "xlsm", "bad", "MANIFEST.tsv");
    m_corpus = corpusPath();
    QVERIFY(m_work.isValid());
    m_openpyxlBlind = openpyxlBlindFiles(m_corpus);
}

QString TestCorpusSweep::stage(const QStringList& rels)
{
    const QString folder = m_work.path() + QStringLiteral("/run%1").arg(++m_serial);
    QDir().mkpath(folder);
    for (const QString& rel : rels) QFile::copy(m_corpus + "/" + rel, folder + "/" + QFileInfo(rel).fileName());
    return folder;
}

void TestCorpusSweep::checkStructure(const QString& result, sweep::Outcome& outcome)
{
    const checker::CheckResult r = checker::checkOoxml(result.toStdString());
    if (!r.readable) {
        outcome.failures << QFileInfo(result).fileName() + ": unreadable package: " + QString::fromStdString(r.error);
        return;
    }
    for (const std::string& f : r.findings) outcome.failures << QFileInfo(result).fileName() + ": " + QString::fromStdString(f);
}

void TestCorpusSweep::expectOnly(const QString& folder, const QStringList& names, sweep::Outcome& outcome)
{
    const QStringList present = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& n : present)
        if (!names.contains(n)) outcome.failures << "unexpected file left in the folder: " + n;
    for (const QString& n : names)
        if (!present.contains(n)) outcome.failures << "expected file missing: " + n;
}

void TestCorpusSweep::compareAll(const QJsonArray& jobs, const QMap<QString, QString>& jobFile, QMap<QString, sweep::Outcome>& outcomes)
{
    if (jobs.isEmpty()) return;
    const QString jobsPath = m_work.path() + QStringLiteral("/jobs%1.json").arg(++m_serial);
    QFile f(jobsPath);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(jobs).toJson());
    f.close();
    QProcess py;
    py.setProcessChannelMode(QProcess::MergedChannels);
    const QString python = qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3");
    py.start(python, {qEnvironmentVariable("BRINVALE_READERS") + "/compare_xlsx.py", jobsPath});
    QVERIFY2(py.waitForStarted(10000), qPrintable("cannot start " + python));
    if (!py.waitForFinished(240000)) {
        py.terminate();   // the reader ends its LibreOffice; if it cannot, the office dies with it
        if (!py.waitForFinished(10000)) {
            py.kill();
            py.waitForFinished(5000);
        }
        QFAIL("the readers did not finish within 240 s");
    }
    sweep::readVerdicts(QString::fromUtf8(py.readAll()), jobFile, outcomes);
}

void TestCorpusSweep::mergeEveryValidFile()
{
    QList<MergeCase> cases;
    for (const QString& rel : validFiles(m_corpus)) {
        QStringList partners;
        for (const QString& p : kPartners) partners << (p == rel ? kSubstitutePartner : p);
        cases.append({rel, partners});
    }
    sweepMerges("merge", cases, false);
}

// The same book twice: every sheet of the second copy is renamed "Name (2)", its
// tables must be renamed to stay unique, and every reference must follow.
void TestCorpusSweep::mergeEachLinkedFileWithItself()
{
    QList<MergeCase> cases;
    QFile manifest(m_corpus + "/MANIFEST.tsv");
    QVERIFY(manifest.open(QIODevice::ReadOnly));
    QTextStream in(&manifest);
    in.readLine();
    static const QRegularExpression linked(QStringLiteral("cross-sheet-formulas|3d-range-formula|defined-names|tables|sheet-scoped-names|print-area|print-titles"));
    while (!in.atEnd()) {
        const QStringList cols = in.readLine().split('\t');
        if (cols.size() < 6 || !(cols[0].startsWith("xlsx/") || cols[0].startsWith("xlsm/"))) continue;
        if (cols[5].contains(linked)) cases.append({cols[0], {cols[0]}});
    }
    QVERIFY(!cases.isEmpty());
    sweepMerges("merge with itself", cases, true);
}

void TestCorpusSweep::sweepMerges(const char* what, const QList<MergeCase>& cases, bool partnersAreCopies)
{
    QMap<QString, sweep::Outcome> outcomes;
    QJsonArray jobs;
    QMap<QString, QString> jobFile;
    for (const MergeCase& c : cases) {
        const QString& rel = c.file;
        sweep::Outcome& outcome = outcomes[rel];
        const QString folder = stage(partnersAreCopies ? QStringList{rel} : QStringList{rel} + c.partners);
        // The books in list order, with the corpus file each came from.
        QList<std::pair<QString, QString>> books{{QFileInfo(rel).fileName(), rel}};
        for (const QString& p : c.partners) {
            QString name = QFileInfo(p).fileName();
            if (partnersAreCopies) {
                name = "copy_" + name;
                QFile::copy(m_corpus + "/" + p, folder + "/" + name);
            }
            books.append({name, p});
        }
        QStringList names{"merge", folder}, present{"新ExcelFile.xlsx"};
        QMap<QString, QByteArray> hashes;
        QMap<QString, std::vector<checker::SheetEntry>> sheetLists;
        for (const auto& [name, from] : books) {
            names << name;
            present << name;
            hashes[name] = sweep::fileHash(folder + "/" + name);
            sheetLists[name] = checker::listSheets((folder + "/" + name).toStdString());
        }

        const sweep::BatchRun run = sweep::runBatch(names);
        if (run.timedOut || run.crashed || (run.exitCode != 0 && run.exitCode != 1)) {
            outcome.failures << QStringLiteral("merge exit %1%2%3 after %4 ms: %5")
                                    .arg(run.exitCode).arg(run.crashed ? " (crashed)" : "").arg(run.timedOut ? " (timed out)" : "")
                                    .arg(run.millis).arg(run.output.trimmed());
            continue;
        }
        if (run.exitCode == 1) outcome.notes << "left out: " + run.output.trimmed().replace('\n', " / ");
        for (const auto& [name, from] : books)
            if (sweep::fileHash(folder + "/" + name) != hashes[name]) outcome.failures << "a source file changed: " + name;
        const QString result = folder + "/新ExcelFile.xlsx";
        expectOnly(folder, present, outcome);
        if (!QFileInfo::exists(result)) continue;
        checkStructure(result, outcome);

        // The expected layout: the new book's blank Sheet1, then each source's sheets.
        QJsonArray sheets;
        QSet<QString> taken{QStringLiteral("Sheet1").toCaseFolded()};
        sheets.append(QJsonObject{{"result", "Sheet1"}});
        const QMap<QString, QSet<QString>> leftOut = sweep::sheetsLeftOut(run.output);
        QJsonObject skip;
        for (const auto& [file, from] : books) {
            for (const checker::SheetEntry& s : sheetLists[file]) {
                const QString name = QString::fromStdString(s.name);
                if (leftOut.value(file).contains(name)) continue;
                const QString got = sweep::uniqueName(name, taken);
                taken.insert(got.toCaseFolded());
                sheets.append(QJsonObject{{"result", got}, {"source", folder + "/" + file}, {"sheet", name}});
            }
            if (m_openpyxlBlind.contains(from)) skip[folder + "/" + file] = m_openpyxlBlind[from];
        }
        const QString label = rel + " " + what;
        jobs.append(QJsonObject{{"label", label}, {"result", result}, {"sheets", sheets}, {"skip_openpyxl", skip}});
        jobFile[label] = rel;
    }
    compareAll(jobs, jobFile, outcomes);
    sweep::summarise(what, outcomes);
}

void TestCorpusSweep::splitEveryValidFile()
{
    QMap<QString, sweep::Outcome> outcomes;
    QJsonArray jobs;
    QMap<QString, QString> jobFile;
    for (const QString& rel : validFiles(m_corpus)) {
        sweep::Outcome& outcome = outcomes[rel];
        const QString folder = stage({rel});
        const QString name = QFileInfo(rel).fileName();
        const QByteArray hash = sweep::fileHash(folder + "/" + name);
        const std::vector<checker::SheetEntry> sheets = checker::listSheets((folder + "/" + name).toStdString());

        const sweep::BatchRun run = sweep::runBatch({"split", folder, name});
        if (run.timedOut || run.crashed || (run.exitCode != 0 && run.exitCode != 1)) {
            outcome.failures << QStringLiteral("split exit %1%2%3 after %4 ms: %5")
                                    .arg(run.exitCode).arg(run.crashed ? " (crashed)" : "").arg(run.timedOut ? " (timed out)" : "")
                                    .arg(run.millis).arg(run.output.trimmed());
            continue;
        }
        if (run.exitCode == 1) outcome.notes << "left out: " + run.output.trimmed().replace('\n', " / ");
        if (sweep::fileHash(folder + "/" + name) != hash) outcome.failures << "the source file changed";

        // 新<name less its last 4 characters><position>.xlsx: the copied sheet, then
        // the new book's blank Sheet1 (a copied "Sheet1" therefore becomes "Sheet1 (2)").
        QStringList expectedFiles{name};
        const QSet<QString> leftOut = sweep::sheetsLeftOut(run.output).value(name);
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            if (leftOut.contains(QString::fromStdString(sheets[i].name))) continue;
            const QString resultName = "新" + name.left(name.size() - 4) + QString::number(i + 1) + ".xlsx";
            expectedFiles << resultName;
            const QString result = folder + "/" + resultName;
            if (!QFileInfo::exists(result)) continue;
            checkStructure(result, outcome);
            const QString sheet = QString::fromStdString(sheets[i].name);
            const QString copied = sweep::uniqueName(sheet, {QStringLiteral("Sheet1").toCaseFolded()});
            QJsonObject skip;
            if (m_openpyxlBlind.contains(rel)) skip[folder + "/" + name] = m_openpyxlBlind[rel];
            const QString label = rel + QStringLiteral(" split %1").arg(i + 1);
            jobs.append(QJsonObject{{"label", label}, {"result", result}, {"skip_openpyxl", skip},
                                    {"sheets", QJsonArray{QJsonObject{{"result", copied}, {"source", folder + "/" + name}, {"sheet", sheet}},
                                                          QJsonObject{{"result", "Sheet1"}}}}});
            jobFile[label] = rel;
        }
        expectOnly(folder, expectedFiles, outcome);
    }
    compareAll(jobs, jobFile, outcomes);
    sweep::summarise("split", outcomes);
}

void TestCorpusSweep::refuseEveryBadFile()
{
    QMap<QString, sweep::Outcome> outcomes;
    const QStringList bad = QDir(m_corpus + "/bad").entryList(QDir::Files, QDir::Name);
    QVERIFY(!bad.isEmpty());
    for (const QString& name : bad) {
        const QString rel = "bad/" + name;
        for (const QString job : {"merge", "split"}) {
            sweep::Outcome& outcome = outcomes[rel];
            const QString folder = stage({rel});
            const QString tmp = folder + ".tmp";   // the job's own temporary folder, checked empty afterwards
            QDir().mkpath(tmp);
            const QByteArray hash = sweep::fileHash(folder + "/" + name);
            const sweep::BatchRun run = sweep::runBatch({job, folder, name}, 120000, 0, tmp);
            const QString said = run.output.trimmed().replace('\n', " / ");
            if (run.timedOut || run.crashed || run.exitCode != 2)
                outcome.failures << QStringLiteral("%1: exit %2%3%4 (expected 2): %5")
                                        .arg(job).arg(run.exitCode).arg(run.crashed ? " (crashed)" : "")
                                        .arg(run.timedOut ? " (timed out)" : "").arg(said);
            if (!run.output.contains(name)) outcome.failures << QString(job) + ": the message does not name the file: " + said;
            if (!sweep::hasJapanese(run.output)) outcome.failures << QString(job) + ": the message is not in Japanese: " + said;
            if (outcome.failures.isEmpty()) outcome.notes << QString(job) + ": " + said;
            if (sweep::fileHash(folder + "/" + name) != hash) outcome.failures << "the source file changed";
            expectOnly(folder, {name}, outcome);
            const QStringList leftInTmp = QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            if (!leftInTmp.isEmpty()) outcome.failures << QString(job) + ": left in the temporary folder: " + leftInTmp.join(", ");
            const QStringList offices = sweep::officeProcessesMentioning(tmp);
            if (!offices.isEmpty()) outcome.failures << QString(job) + ": office process left running: " + offices.join("; ");
        }
    }
    sweep::summarise("refuse", outcomes);
}

// Real files from real spreadsheet programs: the structural checker the sweeps
// rely on must not cry wolf.
void TestCorpusSweep::checkerPassesEverySource()
{
    QStringList failures;
    int checked = 0;
    for (const QString folder : {"xlsx", "xlsm"}) {
        for (const QString& name : QDir(m_corpus + "/" + folder).entryList(QDir::Files, QDir::Name)) {
            const QString rel = folder + "/" + name;
            const checker::CheckResult r = checker::checkOoxml((m_corpus + "/" + rel).toStdString());
            ++checked;
            QStringList findings;
            for (const std::string& f : r.findings) findings << QString::fromStdString(f);
            const QString got = r.readable ? findings.join("\n") : "unreadable: " + QString::fromStdString(r.error);
            if (kCheckerQuirks.contains(rel)) {
                if (!got.contains(kCheckerQuirks[rel])) failures << rel + ": expected its known quirk '" + kCheckerQuirks[rel] + "'";
                continue;
            }
            if (!got.isEmpty()) failures << rel + ":\n" + got;
        }
    }
    QVERIFY(checked > 0);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
}

QTEST_GUILESS_MAIN(TestCorpusSweep)
#include "test_corpus_sweep.moc"
