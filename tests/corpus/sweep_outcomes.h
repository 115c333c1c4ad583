#pragma once
// What the .xlsx and .xls sweeps share: the readers' verdicts turned into one
// outcome per corpus file, a summary that fails the test function when any file
// failed, and what a result is expected to hold (names, sheets left out).

#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTest>

#include <algorithm>

namespace sweep {

struct Outcome {
    QStringList failures;   // what makes the file fail the sweep
    QStringList notes;      // what was left out, as the batch said, and what the readers skipped
};

// A difference the sweep knows and accepts for now: a reader line matching
// `pattern` is kept as a note ("KNOWN: why") instead of failing the file. Each entry
// says why it cannot be mended here; anything else still fails.
struct KnownDifference {
    QRegularExpression pattern;
    QString why;
};

// Sorts the readers' lines ("JOB label: …", "DIFF label | …", "NOTE label | …") into
// the outcome of the corpus file each job belongs to; a job with no verdict fails.
// The known differences apply to the jobs knownFor names (all jobs when it is null).
inline void readVerdicts(const QString& readerOutput, const QMap<QString, QString>& jobFile, QMap<QString, Outcome>& outcomes,
                         const QList<KnownDifference>& known = {}, const QSet<QString>* knownFor = nullptr)
{
    QSet<QString> reported;
    for (const QString& line : readerOutput.split('\n', Qt::SkipEmptyParts)) {
        const QString kind = line.section(' ', 0, 0);
        QString label = line.mid(kind.size() + 1).section(" | ", 0, 0);
        if (kind == "JOB") label = label.section(": ", 0, 0);
        if (!jobFile.contains(label)) {
            if (kind != "JOB") qWarning("%s", qPrintable(line));
            continue;
        }
        Outcome& o = outcomes[jobFile[label]];
        const bool excusable = !knownFor || knownFor->contains(label);
        const auto accepted = !excusable ? known.end()
                                         : std::find_if(known.begin(), known.end(),
                                                        [&](const KnownDifference& k) { return k.pattern.match(line).hasMatch(); });
        if (kind == "DIFF" && accepted != known.end()) o.notes << "KNOWN (" + accepted->why + "): " + line.mid(5);
        else if (kind == "DIFF") o.failures << line.mid(5);
        else if (kind == "NOTE") o.notes << line.mid(5);
        else if (kind == "JOB") reported.insert(label);
    }
    for (auto it = jobFile.begin(); it != jobFile.end(); ++it)
        if (!reported.contains(it.key())) outcomes[it.value()].failures << it.key() + ": the readers gave no verdict";
}

// Prints every file's notes and verdict; fails the calling test when any file failed.
inline void summarise(const char* what, const QMap<QString, Outcome>& outcomes)
{
    QStringList failed;
    for (auto it = outcomes.begin(); it != outcomes.end(); ++it) {
        for (const QString& n : it.value().notes) qInfo("NOTE %s %s: %s", what, qPrintable(it.key()), qPrintable(n));
        if (it.value().failures.isEmpty()) {
            qInfo("PASS %s %s", what, qPrintable(it.key()));
        } else {
            failed << it.key();
            QStringList shown = it.value().failures.mid(0, 15);
            if (it.value().failures.size() > 15) shown << QStringLiteral("… %1 more").arg(it.value().failures.size() - 15);
            qInfo("FAIL %s %s:\n    %s", what, qPrintable(it.key()), qPrintable(shown.join("\n    ")));
        }
    }
    qInfo("%s: %lld of %lld corpus files pass", what, qlonglong(outcomes.size() - failed.size()), qlonglong(outcomes.size()));
    QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("%1 failed for: ").arg(what) + failed.join(", ")));
}

// Independent of the engine: "Name", else "Name (2)", "Name (3)" … within 31
// UTF-16 units, compared without regard to case.
inline QString uniqueName(const QString& wanted, const QSet<QString>& taken)
{
    auto cut = [](const QString& s, qsizetype room) {
        QString c = s.left(room);
        if (!c.isEmpty() && c.back().isHighSurrogate()) c.chop(1);
        return c;
    };
    const QString first = cut(wanted, 31);
    if (!taken.contains(first.toCaseFolded())) return first;
    for (int n = 2;; ++n) {
        const QString suffix = QStringLiteral(" (%1)").arg(n);
        const QString candidate = cut(wanted, 31 - suffix.size()) + suffix;
        if (!taken.contains(candidate.toCaseFolded())) return candidate;
    }
}

// Sheets the batch said it could not copy ("・Book.xlsm のシート「Macro1」をコピーできません…"):
// book file name -> sheet names. Those are not expected in the results.
inline QMap<QString, QSet<QString>> sheetsLeftOut(const QString& output)
{
    static const QRegularExpression re(QStringLiteral("・(.+?) のシート「(.+?)」をコピーできません"));
    QMap<QString, QSet<QString>> out;
    for (auto it = re.globalMatch(output); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out[m.captured(1)].insert(m.captured(2));
    }
    return out;
}

} // namespace sweep
