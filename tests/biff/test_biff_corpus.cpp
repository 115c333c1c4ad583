// The record level over the real .xls books of the corpus: every formula of every kind
// is walked, every cached result read (with its STRING record), and the shared strings
// are compared with xlrd's reading and written back.
#include "support/corpus.h"
#include "workbook/biff/formula_tokens.h"
#include "workbook/biff/formula_value.h"
#include "workbook/biff/records.h"
#include "workbook/biff/sst.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <set>

using namespace workbook::biff;

namespace {

// Runs the BIFF record parsers over the Workbook streams that a Python helper extracts from corpus
// books. One test reads each BIFF8 stream record by record, cuts the token bytes out of every
// record that holds formulas, walks and remaps them, and pairs text results with their string
// records. It then checks the shared strings against xlrd's and against their own rewritten form.
// Mismatches and BiffErrors gather in one list asserted at the end, so a bad book does not hide
// the next. The other test feeds scrambled and cut streams to the same parsers. Both need
// initTestCase to have set the corpus path first.
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kName = 0x0018;
constexpr std::uint16_t kFont = 0x0031;
constexpr std::uint16_t kCf = 0x01B1;
constexpr std::uint16_t kDv = 0x01BE;
constexpr std::uint16_t kArray = 0x0221;
constexpr std::uint16_t kShrFmla = 0x04BC;
constexpr std::uint16_t kCf12 = 0x087A;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kExtSst = 0x00FF;

// Both members are views, not copies, so the record bytes they were cut from must outlive them.
struct Formula {
    std::string_view rgce;
    // What follows the tokens in the record, such as the contents of array constants. formulasOf
    // leaves it empty for DV, CF and CF12.
    std::string_view rgcb;
};

std::string_view slice(std::string_view d, std::size_t at, std::size_t n)
{
    // Compares n with the room left instead of testing at + n, which could wrap around. With 30
    // bytes and at = 22, n = 8 passes and n = 9 throws; at equal to the size is fine when n is 0.
    if (at > d.size() || n > d.size() - at) throw BiffError("formula past the end of its record");
    return d.substr(at, n);
}

// XLUnicodeString: cch, flags, characters; returns the offset just past it.
std::size_t skipUnicodeString(std::string_view d, std::size_t at)
{
    const std::size_t cch = u16At(d, at);
    // Makes sure the flags byte exists before it is read. The characters themselves are not
    // measured against the record here.
    if (at + 2 >= d.size()) throw BiffError("string past the end of its record");
    const bool high = (static_cast<unsigned char>(d[at + 2]) & 0x01) != 0;
    // Five characters at offset 4 end at 4 + 3 + 5 = 12 when stored in one byte each, and at 17
    // when stored in two.
    return at + 3 + cch * (high ? 2 : 1);
}

// The formulas a record holds, by the record's own layout.
std::vector<Formula> formulasOf(const Record& r)
{
    const std::string_view d = r.data;
    std::vector<Formula> out;
    switch (r.id) {
    case kFormula: {
        const std::size_t cce = u16At(d, 20);
        // Braced initialisers run left to right, so slice() has thrown BiffError for a cce that is
        // too large before substr() could throw std::out_of_range for the same offset. The
        // SHRFMLA, ARRAY and NAME cases lean on the same order.
        out.push_back({slice(d, 22, cce), d.substr(22 + cce)});
        break;
    }
    case kShrFmla: {
        const std::size_t cce = u16At(d, 8);
        out.push_back({slice(d, 10, cce), d.substr(10 + cce)});
        break;
    }
    case kArray: {
        const std::size_t cce = u16At(d, 12);
        out.push_back({slice(d, 14, cce), d.substr(14 + cce)});
        break;
    }
    case kName: {
        // Single bytes go through slice() too, so a record that is too short ends in BiffError and
        // not in a read past its end.
        const std::size_t cch = static_cast<unsigned char>(slice(d, 3, 1)[0]);
        const std::size_t cce = u16At(d, 4);
        const bool high = (static_cast<unsigned char>(slice(d, 14, 1)[0]) & 0x01) != 0;
        // The name's characters start at 15, after its flags byte at 14, and the tokens follow
        // them: a name of 4 two-byte characters puts the tokens at 15 + 8 = 23.
        const std::size_t at = 15 + cch * (high ? 2 : 1);
        out.push_back({slice(d, at, cce), d.substr(std::min(d.size(), at + cce))});
        break;
    }
    case kDv: {
        std::size_t at = 4;
        // The two formulas have no fixed offset: the four strings before them must be skipped one
        // by one to find it.
        for (int i = 0; i < 4; ++i) at = skipUnicodeString(d, at);
        for (int i = 0; i < 2; ++i) {
            const std::size_t cce = u16At(d, at);
            // Two bytes between cce and the tokens are passed over, hence at + 4. A condition
            // without a second formula has cce 0 and still yields an empty entry.
            out.push_back({slice(d, at + 4, cce), {}});
            at += 4 + cce;
        }
        break;
    }
    case kCf: {
        const std::size_t cce1 = u16At(d, 2);
        const std::size_t cce2 = u16At(d, 4);
        if (cce1 + cce2 > d.size()) throw BiffError("CF formulas past the end");
        // Both formulas sit at the end of the record, so they are located from there and the
        // formatting block before them need not be measured. With 40 bytes, cce1 = 7 and cce2 = 3,
        // the first covers 30 to 36 and the second 37 to 39.
        out.push_back({d.substr(d.size() - cce1 - cce2, cce1), {}});
        out.push_back({d.substr(d.size() - cce2), {}});
        break;
    }
    case kCf12: {
        const std::size_t cce1 = u16At(d, 14);
        const std::size_t cce2 = u16At(d, 16);
        const std::size_t cbdxf = u32At(d, 18);
        // A formatting block of length 0 still takes two bytes, so the tokens then start at 24.
        std::size_t at = 22 + (cbdxf ? cbdxf : 2);
        out.push_back({slice(d, at, cce1), {}});
        out.push_back({slice(d, at + cce1, cce2), {}});
        at += cce1 + cce2;
        // The third formula carries its own length just before its tokens, unlike the first two,
        // whose lengths are in the fixed part.
        const std::size_t cceActive = u16At(d, at);
        out.push_back({slice(d, at + 2, cceActive), {}});
        break;
    }
    default:
        // Records of other kinds give an empty list and no error, so callers can pass in every
        // record they read.
        break;
    }
    return out;
}

// Keep the cases in step with formulasOf: a kind added only there would be counted under "?".
const char* kindOf(std::uint16_t id)
{
    switch (id) {
    case kFormula: return "FORMULA";
    case kShrFmla: return "SHRFMLA";
    case kArray: return "ARRAY";
    case kName: return "NAME";
    case kDv: return "DV";
    case kCf: return "CF";
    case kCf12: return "CF12";
    default: return "?";
    }
}

// What kind of token a ptg is, for the summary of what each book exercises.
const char* featureOf(std::string_view rgce, const Token& t)
{
    // From 0x20 up, a ptg also carries its operand class in the upper bits. Folding them maps
    // 0x23, 0x43 and 0x63 all to 0x23, so one case covers the three classes; tokens below 0x20
    // have no class and stay as they are.
    const std::uint8_t p = t.ptg < 0x20 ? t.ptg : static_cast<std::uint8_t>((t.ptg & 0x1F) | 0x20);
    switch (p) {
    case 0x01: case 0x02: return "exp/tbl";
    case 0x17: return "str";
    case 0x18: return "elf";
    // The byte after the ptg tells which attribute it is. The offset counts from the start of
    // rgce, so this must be the same view that walkTokens was given.
    case 0x19: return static_cast<unsigned char>(rgce[t.offset + 1]) == 0x04 ? "choose" : "attr";
    case 0x20: return "array";
    case 0x23: return "name";
    case 0x26: case 0x27: case 0x28: case 0x29: case 0x2E: case 0x2F: return "mem";
    case 0x39: return "namex";
    case 0x3A: case 0x3B: return "3d";
    case 0x3C: case 0x3D: return "err3d";
    case 0x2A: case 0x2B: return "err";
    case 0x2C: case 0x2D: return "relN";
    // Ordinary operators and operands are not worth listing; the caller leaves out a null.
    default: return nullptr;
    }
}

QString hexOf(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())).toHex(' '); }

} // namespace

class TestBiffCorpus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void everyBook();
    void damagedStreamsThrowOrRead();

private:
    // Extracts the Workbook stream of the book at path, or returns nullopt. If seen is not null,
    // it receives the JSON object the helper script prints.
    std::optional<std::string> streamOf(const QString& path, QJsonObject* seen);
    QString m_corpus;
    QTemporaryDir m_work;
};

void TestBiffCorpus::initTestCase()
{
    CORPUS_OR_SKIP("xls", "bad");
    m_corpus = testsupport::corpusRoot();
    QVERIFY(m_work.isValid());
}

void TestBiffCorpus::everyBook()
{
    const QStringList books = QDir(m_corpus + "/xls").entryList({"*.xls"}, QDir::Files, QDir::Name);
    // An empty folder would otherwise pass without a single book being checked.
    QVERIFY(!books.isEmpty());
    QStringList failures;
    for (const QString& book : books) {
        QJsonObject seen;
        const std::optional<std::string> read = streamOf(m_corpus + "/xls/" + book, &seen);
        if (!read) {
            failures << book + ": xlrd could not extract the Workbook stream";
            continue;
        }
        // xlrd gives the version times ten, so 80 means BIFF8.
        if (seen.value("biff").toInt() != 80) {
            qInfo("%s: BIFF %d, not BIFF8; skipped", qPrintable(book), seen.value("biff").toInt());
            continue;
        }
        const std::string& stream = *read;

        std::map<std::string, int> kinds;
        std::map<std::string, int> results;
        std::set<std::string> features;
        int fonts = 0;
        std::optional<Record> sst;
        std::optional<Record> extsst;
        try {
            RecordReader reader(stream);
            Record r;
            bool textPending = false;   // a FORMULA with a text result waits for its STRING
            while (reader.next(r)) {
                if (r.id == kFont) ++fonts;
                // The record is copied because r is reused by each call of next(); only the first
                // table of the stream is kept.
                if (r.id == kSst && !sst) sst = r;
                if (r.id == kExtSst && !extsst) extsst = r;
                // The string need not come directly after its FORMULA: a SHRFMLA, ARRAY or TABLE
                // record may stand between them. The first record of any other kind is taken as
                // the awaited STRING.
                if (textPending && r.id != kShrFmla && r.id != kArray && r.id != 0x0236 /* TABLE */) {
                    // Cleared before the attempt, so a bad string record is reported once and not
                    // again for each record after it.
                    textPending = false;
                    try {
                        stringResult(r);
                        ++results["text"];
                    } catch (const BiffError& e) {
                        failures << QString("%1: text result at %2: %3").arg(book).arg(r.position).arg(e.what());
                    }
                }
                if (r.id == kFormula) {
                    try {
                        const FormulaResult value = formulaResult(r.data);
                        textPending = value.kind == FormulaResult::Kind::String;
                        // Text results are left out here and counted only once their string has
                        // been read.
                        if (!textPending) ++results[value.kind == FormulaResult::Kind::Number ? "number"
                                                  : value.kind == FormulaResult::Kind::Bool  ? "bool"
                                                  : value.kind == FormulaResult::Kind::Error ? "error"
                                                                                              : "empty"];
                    } catch (const BiffError& e) {
                        failures << QString("%1: FORMULA value at %2: %3").arg(book).arg(r.position).arg(e.what());
                    }
                }
                std::vector<Formula> formulas;
                try {
                    formulas = formulasOf(r);
                } catch (const BiffError& e) {
                    failures << QString("%1: %2 at %3: %4").arg(book, kindOf(r.id)).arg(r.position).arg(e.what());
                    // The record's layout could not be followed, but the reader can still go on to
                    // the next record.
                    continue;
                }
                for (const Formula& fm : formulas) {
                    try {
                        const std::vector<Token> tokens = walkTokens(fm.rgce, fm.rgcb);
                        for (const Token& t : tokens)
                            if (const char* feature = featureOf(fm.rgce, t)) features.insert(feature);
                        std::string copy(fm.rgce);
                        // remapTokens edits its argument in place, so it works on a copy; with
                        // nothing to remap it must report 0 changes and leave the bytes equal.
                        if (remapTokens(copy, fm.rgcb, TokenRemap{}) != 0 || copy != fm.rgce)
                            failures << book + ": an empty remap changed a formula";
                        // The result is not used; the call checks only that the tokens can be read
                        // this way without a BiffError.
                        tokenUses(fm.rgce, fm.rgcb);
                        // Comes last, so the summary counts just the formulas that all three calls
                        // got through.
                        ++kinds[kindOf(r.id)];
                    } catch (const BiffError& e) {
                        failures << QString("%1: %2 at %3: %4 [%5 | %6]")
                                        .arg(book, kindOf(r.id)).arg(r.position).arg(e.what(), hexOf(fm.rgce), hexOf(fm.rgcb));
                    }
                }
            }
        } catch (const BiffError& e) {
            failures << book + ": record stream: " + e.what();
            // With the record stream broken, whatever was gathered is incomplete, so neither the
            // shared strings nor the summary follow for this book.
            continue;
        }

        QString sstNote = "no SST";
        if (sst) {
            try {
                const SharedStrings table = parseSst(*sst);
                const QJsonArray expected = seen.value("sst").toArray();
                // Sizes are compared first, which keeps the indexing below in range; the loop then
                // stops at the first difference.
                bool same = expected.size() == static_cast<qsizetype>(table.strings.size());
                for (qsizetype i = 0; same && i < expected.size(); ++i)
                    same = expected.at(i).toString() == QString::fromStdU16String(table.strings[i].text);
                if (!same) failures << book + ": SST text differs from xlrd's";

                std::string out;
                writeSst(out, table);
                RecordReader again(out);
                Record written;
                QVERIFY(again.next(written));
                const SharedStrings back = parseSst(written);
                if (back.totalRefs != table.totalRefs || back.strings != table.strings)
                    failures << book + ": SST differs after writing it back";
                // Where Excel wrote the table in one record and chose the same bucket
                // size, our EXTSST, written at the same place, must equal Excel's.
                QString extNote;
                // The first field of EXTSST is the number of strings per bucket. For 1000 strings
                // the expected value is 1000 / 128 + 1 = 8, for 2000 it is 16, and it never falls
                // below 8.
                if (extsst && extsst->data.size() >= 2 && u16At(extsst->data, 0) == std::max<std::size_t>(8, table.strings.size() / 128 + 1)) {
                    // EXTSST stores absolute stream positions, so the source's own bytes up to the
                    // table are put in front to make the positions comparable.
                    std::string placed = stream.substr(0, sst->position);
                    writeSst(placed, table);
                    RecordReader at(placed, sst->position);
                    Record ours;
                    at.next(ours);
                    // The first next() reads the SST just written, the second the EXTSST behind
                    // it.
                    at.next(ours);
                    const bool same = ours.data == extsst->data;
                    // A difference counts as a failure only if the source table had no CONTINUE
                    // records; otherwise the two may have been split at different strings, which
                    // moves the bucket positions.
                    if (!same && sst->continues.empty()) failures << book + ": EXTSST differs from the one Excel wrote";
                    extNote = same ? ", EXTSST as the source's" : ", EXTSST differs where the source cut otherwise";
                    // If our output is shorter, compare() clamps its range and the two come out
                    // unequal.
                    if (placed.compare(sst->position, sst->end - sst->position, stream, sst->position, sst->end - sst->position) == 0)
                        extNote += ", SST byte for byte";
                }
                int rich = 0, phonetic = 0;
                // BIFF font numbers skip 4, so a book with 6 FONT records uses 0 to 3, 5 and 6,
                // and the map needs 7 entries.
                std::vector<std::uint16_t> identity(fonts + 1);
                for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint16_t>(i);
                // Taken by value because remapFonts changes the string.
                for (SstString s : table.strings) {
                    rich += !s.runs.empty();
                    phonetic += !s.phonetic.empty();
                    try {
                        // Every font maps to itself, so the call serves purely as a range check on
                        // the font numbers in the runs.
                        remapFonts(s, identity);
                    } catch (const BiffError&) {
                        failures << book + ": a shared string names a font the book does not have";
                        break;
                    }
                }
                sstNote = QString("SST %1 strings, %2 CONTINUE, %3 rich, %4 phonetic%5")
                              .arg(table.strings.size()).arg(sst->continues.size()).arg(rich).arg(phonetic).arg(extNote);
            } catch (const BiffError& e) {
                failures << book + ": SST: " + e.what();
            }
        }
        QStringList summary;
        for (const auto& [kind, n] : kinds) summary << QString("%1 %2").arg(QString::fromStdString(kind)).arg(n);
        QStringList tokens;
        for (const std::string& feature : features) tokens << QString::fromStdString(feature);
        QStringList values;
        for (const auto& [kind, n] : results) values << QString("%1 %2").arg(QString::fromStdString(kind)).arg(n);
        qInfo("%s: %s; formulas: %s; tokens: %s; results: %s", qPrintable(book), qPrintable(sstNote),
              qPrintable(summary.isEmpty() ? "none" : summary.join(", ")), qPrintable(tokens.join(' ')),
              qPrintable(values.join(", ")));
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
}

std::optional<std::string> TestBiffCorpus::streamOf(const QString& path, QJsonObject* seen)
{
    const QString streamPath = m_work.filePath(QFileInfo(path).fileName() + ".stream");
    // Both tests extract the same books into the same folder. Without this, a helper that failed
    // the second time would leave the earlier stream to be read as its result.
    QFile::remove(streamPath);
    QProcess py;
    py.start(qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"),
             {QStringLiteral(BRINVALE_BIFF_TESTS) + "/workbook_stream.py", path, streamPath});
    // Also false when the interpreter could not be started, so that case ends in nullopt as well.
    if (!py.waitForFinished(60000)) {
        py.kill();
        py.waitForFinished(5000);
        return std::nullopt;
    }
    if (seen) *seen = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    QFile f(streamPath);
    // A missing stream file is how a failed extraction shows; the script's exit code is not looked
    // at.
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray raw = f.readAll();
    // The size is passed explicitly because the stream is binary and contains zero bytes.
    return std::string(raw.constData(), raw.size());
}

namespace {

// Everything a reader of the record level does with a book's stream; damage may
// only come out as BiffError.
void readEverything(const std::string& stream)
{
    RecordReader reader(stream);
    Record r;
    while (reader.next(r)) {
        if (r.id == kSst) {
            // Not inside a try, so damage in the shared strings ends the whole read with
            // BiffError. Damage in a formula is caught below, and the walk goes on with the next
            // formula or record.
            const SharedStrings table = parseSst(r);
            std::string out;
            writeSst(out, table);
        }
        std::vector<Formula> formulas;
        try {
            formulas = formulasOf(r);
        } catch (const BiffError&) {
            continue;
        }
        for (const Formula& fm : formulas) {
            try {
                std::string copy(fm.rgce);
                remapTokens(copy, fm.rgcb, TokenRemap{});
            } catch (const BiffError&) {
            }
        }
    }
}

} // namespace

// The encrypted books of bad/ (record headers in clear, data scrambled) and the good
// books' streams cut short at several places.
void TestBiffCorpus::damagedStreamsThrowOrRead()
{
    std::vector<std::pair<QString, std::string>> damaged;
    for (const QString& book : QDir(m_corpus + "/bad").entryList({"*.xls"}, QDir::Files, QDir::Name))
        if (auto stream = streamOf(m_corpus + "/bad/" + book, nullptr)) damaged.emplace_back(book, *stream);
    for (const QString& book : QDir(m_corpus + "/xls").entryList({"*.xls"}, QDir::Files, QDir::Name)) {
        const std::optional<std::string> stream = streamOf(m_corpus + "/xls/" + book, nullptr);
        if (!stream) continue;
        // Adding part moves the cuts off the plain eighths: a stream of 8192 bytes is cut for part
        // 3 at 3072 + 3 = 3075, in the middle of a sector. If the sum exceeds a tiny stream's
        // size, substr() keeps it whole.
        for (int part = 1; part < 8; ++part)
            damaged.emplace_back(QString("%1 cut at %2/8").arg(book).arg(part), stream->substr(0, stream->size() * part / 8 + part));
    }
    QVERIFY(!damaged.empty());
    int threw = 0;
    for (const auto& [what, stream] : damaged) {
        try {
            readEverything(stream);
        } catch (const BiffError&) {
            // Both endings are accepted, a full read or a BiffError, so this count is only printed
            // and not asserted. An exception of another type is not caught here.
            ++threw;
        }
    }
    qInfo("%zu damaged streams read, %d stopped with BiffError", damaged.size(), threw);
}

QTEST_GUILESS_MAIN(TestBiffCorpus)
#include "test_biff_corpus.moc"
