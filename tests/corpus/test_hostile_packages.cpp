// Hostile and broken packages, written by the test byte by byte, fed to
// brinvale-batch beside a good workbook: each must be refused with a clear
// Japanese message naming the file, exit 2, in bounded time and memory, and
// leave no result and no temporary file behind.

#include "batch_run.h"
#include "minimal_xlsx.h"
#include "ooxml_checker.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

namespace {

using fixture::Parts;

// 2048 << 20 is 2 GiB. The ll suffix matters: as a 32-bit int the shift would reach 2^31 and
// overflow.
const qint64 kMemoryLimit = 2048ll << 20;   // address space of the batch for these runs
const int kTimeLimitMs = 60000;

// Replaces each occurrence from left to right. The search resumes behind the text just put in, so
// a replacement that contains from is not replaced again. from must not be empty: an empty string
// is found at every position and the loop would never end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// A compound file (CFB v3) holding EncryptionInfo and EncryptedPackage streams:
// what an office suite writes for a password-protected .xlsx.
std::string encryptedPackage()
{
    // Both writers emit little-endian bytes, as the compound file format wants, whatever the host
    // is: 0xFFFE becomes FE FF, and u32 writes its low half first.
    auto u16 = [](std::string& s, std::uint16_t v) { s += char(v & 0xFF); s += char(v >> 8); };
    auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, std::uint16_t(v & 0xFFFF)); u16(s, std::uint16_t(v >> 16)); };
    // Reserved sector numbers of the format: end of a chain, unused sector, sector holding the FAT
    // itself. kNone has the same value as kFree but is used for directory links, where it means no
    // neighbour or child.
    const std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD, kNone = 0xFFFFFFFF;
    std::string header;
    header += std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(16, '\0');
    // Minor version, major version 3, byte order mark, then two sizes as powers of two: 2^9 =
    // 512-byte sectors and 2^6 = 64-byte mini sectors. The rest of the function relies on the 512.
    u16(header, 0x3E); u16(header, 3); u16(header, 0xFFFE); u16(header, 9); u16(header, 6);
    header += std::string(6, '\0');
    u32(header, 0);        // directory sectors (v3: 0)
    u32(header, 1);        // FAT sectors
    u32(header, 1);        // first directory sector
    u32(header, 0);        // transaction
    // Streams shorter than this live in the mini stream. Both streams below are exactly 4096
    // bytes, so they use ordinary sectors and the mini FAT can stay empty. Making either one
    // shorter would need a mini stream as well.
    u32(header, 4096);     // mini stream cutoff
    u32(header, kEnd); u32(header, 0);   // mini FAT
    u32(header, kEnd); u32(header, 0);   // DIFAT
    u32(header, 0);        // DIFAT[0]: the FAT is sector 0
    // The header has room for 109 FAT sector numbers, of which one is used. The 76 bytes so far
    // plus 109 * 4 = 436 give exactly 512, so sector 0 starts right behind the header.
    for (int i = 1; i < 109; ++i) u32(header, kFree);

    // Sectors: 0 FAT, 1 directory, 2-9 EncryptionInfo (4096 bytes), 10-17 EncryptedPackage.
    std::string fat;
    // Entry n of the FAT names the sector that follows sector n. Entry 0 marks the FAT's own
    // sector, and entry 1 ends the directory after a single sector.
    u32(fat, kFatSect);
    u32(fat, kEnd);
    // Two chains of eight sectors, 8 * 512 = 4096 bytes each: entry 2 holds 3, entry 3 holds 4 and
    // so on until 9 ends the first chain; 10 to 17 do the same for the second. The padding then
    // fills the sector to 128 entries.
    for (std::uint32_t s = 2; s <= 17; ++s) u32(fat, (s == 9 || s == 17) ? kEnd : s + 1);
    while (fat.size() < 512) u32(fat, kFree);

    // Builds one directory entry of exactly 128 bytes: 64 for the name, 4 for its length, type and
    // colour, 12 for the links, 36 zeros, 12 for start and size. Four entries fill a sector. A
    // name may have at most 31 characters, so that its terminating null still fits in the 64
    // bytes.
    auto entry = [&](const std::u16string& name, std::uint8_t type, std::uint32_t left, std::uint32_t right,
                     std::uint32_t childId, std::uint32_t start, std::uint32_t size) {
        std::string e;
        for (char16_t c : name) u16(e, std::uint16_t(c));
        e += std::string(64 - e.size(), '\0');
        // The length is in bytes and counts the terminating null: "Root Entry" has 10 characters
        // and gives 22.
        u16(e, std::uint16_t((name.size() + 1) * 2));
        e += char(type);
        e += char(1);   // black
        u32(e, left); u32(e, right); u32(e, childId);
        // Class id, state bits and the two timestamps, all left at zero.
        e += std::string(16 + 4 + 8 + 8, '\0');
        u32(e, start); u32(e, size); u32(e, 0);
        return e;
    };
    // The links are indexes into this list. The root's child is entry 1, whose right neighbour is
    // entry 2. The format sorts shorter names first, so EncryptionInfo (14 characters) must come
    // before EncryptedPackage (16). The start sectors 2 and 10 must agree with the chains in the
    // FAT.
    std::string dir = entry(u"Root Entry", 5, kNone, kNone, 1, kEnd, 0)
        + entry(u"EncryptionInfo", 2, kNone, 2, kNone, 2, 4096)
        + entry(u"EncryptedPackage", 2, kNone, kNone, kNone, 10, 4096);
    // Three entries take 384 bytes. The zeros behind them read as a fourth entry of type 0, which
    // is an unused one.
    dir += std::string(512 - dir.size(), '\0');

    std::string info;
    u16(info, 4); u16(info, 4); u32(info, 0x40);   // agile encryption, version 4.4
    info += "<?xml version=\"1.0\"?><encryption xmlns=\"http://schemas.microsoft.com/office/2006/encryption\"/>";
    // Padding to 4096 keeps the stream at the mini stream cutoff and fills its eight sectors
    // exactly.
    info.resize(4096, '\0');
    std::string package(4096, '\x5A');
    // The order has to follow the sector numbers used above, because sector n is found at byte (n
    // + 1) * 512: the FAT at 512, the directory at 1024, EncryptionInfo at 1536, EncryptedPackage
    // at 5632.
    return header + fat + dir + info + package;
}

// Turns the minimal workbook into a Strict one by swapping the namespaces in each part's text. The
// second replacement also catches relationship types, since they begin with the same address as
// the namespace.
Parts strictWorkbook()
{
    Parts parts;
    // The pair is taken by value, so text can be changed here without touching the container being
    // walked.
    for (auto [name, text] : fixture::minimalWorkbook()) {
        text = replaceAll(text, "http://schemas.openxmlformats.org/spreadsheetml/2006/main", "http://purl.oclc.org/ooxml/spreadsheetml/main");
        text = replaceAll(text, "http://schemas.openxmlformats.org/officeDocument/2006/relationships", "http://purl.oclc.org/ooxml/officeDocument/relationships");
        parts[name] = text;
    }
    return parts;
}

} // namespace

// Qt Test runs the private slots in the order declared, and calls each _data slot before its test
// to supply the rows. The tests share nothing but m_dir and the counter; each job gets its inputs
// from folder() and build() or writePackage(), runs the batch as a separate process through
// sweep::runBatch, and then judges exit code, message and what is left on disk.
class TestHostilePackages : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void refused_data();
    void refused();
    void refusedAlikeForBothResults_data();
    void refusedAlikeForBothResults();
    void strictIsRefusedOrNormalised();
    void deepNestingNeitherCrashesNorHangs();

private:
    // Writes the fixture named kind as path; false when it cannot be written.
    bool build(const QString& kind, const QString& path);
    QString folder();

    QTemporaryDir m_dir;
    // Counts up over all tests and rows, so that no case finds the files of an earlier one in its
    // folder.
    int m_serial = 0;
};

// When this check fails, Qt Test runs none of the other tests, so they may take m_dir as usable.
void TestHostilePackages::initTestCase() { QVERIFY(m_dir.isValid()); }

QString TestHostilePackages::folder()
{
    const QString f = m_dir.path() + QStringLiteral("/case%1").arg(++m_serial);
    QDir().mkpath(f);
    // The batch's temporary folder lies beside the case folder, not in it, so leftovers in the two
    // places are told apart. The tests rebuild its name as dir + ".tmp"; change both together.
    QDir().mkpath(f + ".tmp");
    return f;
}

bool TestHostilePackages::build(const QString& kind, const QString& path)
{
    const std::string out = path.toStdString();
    Parts parts = fixture::minimalWorkbook();
    fixture::ZipWriter zip;
    // Copies the parts into the archive, as they are at the time of the call, except the one named
    // skip. A skip that matches no part name leaves all of them in.
    auto allBut = [&](const std::string& skip) {
        for (const auto& [name, data] : parts)
            if (name != skip) zip.add(name, data);
    };
    // Entity a is a short run of letters, and each of the ten entities b to k refers ten times to
    // the one before: b is 10 copies of a, c is 100, k is 10^10. The file itself stays tiny; only
    // expanding &k; blows up.
    if (kind == "billion laughs") {
        std::string dtd = "<!DOCTYPE sst [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
        std::string prev = "a";
        for (char c = 'b'; c <= 'k'; ++c) {
            dtd += std::string("<!ENTITY ") + c + " \"" + replaceAll(std::string(10, 'X'), "X", "&" + prev + ";") + "\">";
            prev = std::string(1, c);
        }
        dtd += "]>";
        fixture::edit(parts, "xl/sharedStrings.xml", "<sst ", dtd + "<sst ");
        fixture::edit(parts, "xl/sharedStrings.xml", "<t>Key</t>", "<t>&k;</t>");
        return fixture::writePackage(parts, out);
    }
    if (kind == "external entity") {
        // The entity stands in for the sheet name, so a reader that resolved it would carry the
        // text of a local file into its output. XML also forbids external entities in attribute
        // values, so the part is not well-formed either.
        fixture::edit(parts, "xl/workbook.xml", "<workbook ", "<!DOCTYPE workbook [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><workbook ");
        fixture::edit(parts, "xl/workbook.xml", "name=\"Data\"", "name=\"&x;\"");
        return fixture::writePackage(parts, out);
    }
    if (kind == "zip bomb") {
        // 1.5 GiB of spaces in one sheet, a few MB on disk.
        allBut("xl/worksheets/sheet2.xml");
        // The sheet is split right behind <sheetData>, and the spaces go in between. White space
        // is allowed there, so the XML stays well-formed and size is the only thing wrong with it.
        // The tag must occur in exactly this spelling for the cut to land.
        const std::string sheet = parts["xl/worksheets/sheet2.xml"];
        const std::size_t cut = sheet.find("<sheetData>") + std::strlen("<sheetData>");
        zip.addRepeated("xl/worksheets/sheet2.xml", sheet.substr(0, cut), ' ', 1536ull << 20, sheet.substr(cut));
        return zip.write(out);
    }
    if (kind == "zip bomb with lying sizes") {
        // The headers say 2 KB, the data inflates to 512 MiB.
        allBut("xl/worksheets/sheet2.xml");
        const std::string sheet = parts["xl/worksheets/sheet2.xml"];
        const std::size_t cut = sheet.find("<sheetData>") + std::strlen("<sheetData>");
        // The last argument is the size the headers claim. A limit that trusts the declared size
        // would let this through; only counting bytes while inflating notices it.
        zip.addRepeated("xl/worksheets/sheet2.xml", sheet.substr(0, cut), ' ', 512ull << 20, sheet.substr(cut), 2048);
        return zip.write(out);
    }
    if (kind == "entry climbing out with ..") {
        allBut("");
        // The workbook itself is complete, so the entry name is the only ground for refusal. The
        // same holds for the absolute name below.
        zip.add("../../evil.xml", "<evil/>");
        return zip.write(out);
    }
    if (kind == "absolute entry name") {
        allBut("");
        zip.add("/tmp/evil.xml", "<evil/>");
        return zip.write(out);
    }
    if (kind == "workbook part under a .. name") {
        allBut("xl/workbook.xml");
        // This name resolves to xl/workbook.xml and never leaves the package, so the case is about
        // the .. segment itself and not about escaping.
        zip.add("xl/../xl/workbook.xml", parts["xl/workbook.xml"]);
        return zip.write(out);
    }
    if (kind == "duplicate entries") {
        allBut("");
        // The second copy names its sheet Other instead of Data, so the content depends on whether
        // a reader takes the first or the last entry of that name.
        zip.add("xl/workbook.xml", replaceAll(parts["xl/workbook.xml"], "Data", "Other"));
        return zip.write(out);
    }
    if (kind == "missing workbook part") {
        allBut("xl/workbook.xml");
        return zip.write(out);
    }
    if (kind == "missing sheet part") {
        // Only the part goes; the workbook and its relationships are unchanged and still point to
        // it.
        allBut("xl/worksheets/sheet2.xml");
        return zip.write(out);
    }
    if (kind == "no package relationships") {
        // This part tells a reader where the workbook is, so the parts that remain have no entry
        // point.
        allBut("_rels/.rels");
        return zip.write(out);
    }
    if (kind == "broken sheet XML") {
        // The wrong end tag comes after the rows, so a reader that streams the sheet has already
        // taken in its data when the error shows.
        fixture::edit(parts, "xl/worksheets/sheet2.xml", "</sheetData>", "</sheetDta>");
        return fixture::writePackage(parts, out);
    }
    // These kinds are not built with zip; their raw bytes are written to path. "empty file" has no
    // branch of its own and keeps bytes empty.
    if (kind == "truncated zip" || kind == "empty file" || kind == "text file" || kind == "encrypted package") {
        QByteArray bytes;
        if (kind == "truncated zip") {
            // The intact package goes into m_dir itself, outside the case folder, where the later
            // check for leftovers does not see it.
            const std::string whole = m_dir.path().toStdString() + "/whole.xlsx";
            if (!fixture::writePackage(parts, whole)) return false;
            QFile f(QString::fromStdString(whole));
            if (!f.open(QIODevice::ReadOnly)) return false;
            // A zip has its central directory at the end, so the first half still starts like a
            // package but has lost its index.
            bytes = f.readAll().left(int(f.size() / 2));
        } else if (kind == "text file") {
            bytes = "Name,Value\nA,1\n";
        } else if (kind == "encrypted package") {
            const std::string cfb = encryptedPackage();
            // The length is passed explicitly because the data is full of zero bytes, at which a
            // plain C string would end.
            bytes = QByteArray(cfb.data(), qsizetype(cfb.size()));
        }
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return false;
        f.write(bytes);
        return true;
    }
    // A kind without a branch lands here, so a misspelt row fails as "fixture not written" instead
    // of testing nothing.
    return false;
}

void TestHostilePackages::refused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("partialJobs");   // the jobs that may keep the other sheets
    // The empty list means that both jobs must refuse the file outright with exit 2.
    for (const char* kind : {"billion laughs", "external entity", "zip bomb", "zip bomb with lying sizes",
                             "entry climbing out with ..", "absolute entry name", "workbook part under a .. name",
                             "duplicate entries", "missing workbook part", "no package relationships", "truncated zip",
                             "empty file", "text file", "encrypted package"})
        QTest::newRow(kind) << QString(kind) << QStringList{};
    // The package opens and one sheet is broken: the job leaves that sheet out and
    // still writes the other sheets (a merge its one result, a split the other
    // sheets' files), said so with exit 1, but never a broken one.
    QTest::newRow("broken sheet XML") << "broken sheet XML" << QStringList{"merge", "split"};
    // Only split may carry on without the part; merge is held to exit 2.
    QTest::newRow("missing sheet part") << "missing sheet part" << QStringList{"split"};
}

void TestHostilePackages::refused()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, partialJobs);
    for (const QString job : {"merge", "split"}) {
        const bool partial = partialJobs.contains(job);
        const QString dir = folder();
        const QString hostile = "悪い.xlsx";
        QVERIFY2(build(kind, dir + "/" + hostile), "fixture not written");
        QVERIFY(fixture::writePackage(fixture::minimalWorkbook(), (dir + "/good.xlsx").toStdString()));
        // Taken before the run and compared after it: the batch must not alter its input, even
        // when it refuses it.
        const QByteArray hash = sweep::fileHash(dir + "/" + hostile);
        // merge gets the good workbook first and the hostile one second, so one bad input has to
        // stop the whole merge. split gets the hostile file alone, though good.xlsx lies in the
        // folder too.
        const QStringList args = job == "merge" ? QStringList{"merge", dir, "good.xlsx", hostile} : QStringList{"split", dir, hostile};
        const sweep::BatchRun run = sweep::runBatch(args, kTimeLimitMs, kMemoryLimit, dir + ".tmp");
        const QString said = run.output.trimmed();
        // Timeout and crash are checked first, because an exit code says something only about a
        // process that ended by itself.
        QVERIFY2(!run.timedOut, qPrintable(job + ": still running after the time limit"));
        QVERIFY2(!run.crashed, qPrintable(job + ": crashed (or ran out of its memory bound): " + said));
        // A broken sheet costs that sheet alone: the others are written, said with exit 1.
        const bool keepsOthers = partial && kind == "broken sheet XML";
        // Three cases: "broken sheet XML" must give exactly 1 in both jobs, "missing sheet part"
        // under split may give 1 or 2, and everything else must give 2.
        QVERIFY2(keepsOthers ? run.exitCode == 1 : (run.exitCode == 2 || (partial && run.exitCode == 1)),
                 qPrintable(job + QStringLiteral(": exit %1: ").arg(run.exitCode) + said));
        QVERIFY2(said.contains(hostile), qPrintable(job + ": the message does not name the file: " + said));
        QVERIFY2(sweep::hasJapanese(said), qPrintable(job + ": the message is not Japanese: " + said));
        QCOMPARE(sweep::fileHash(dir + "/" + hostile), hash);
        // Hidden and system files are listed too, so that a stray dot file counts as a leftover.
        QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        left.removeAll(hostile);
        left.removeAll("good.xlsx");
        // A job that may keep sheets can leave files, but each one must pass the checker and carry
        // the result prefix 新. The list is cleared afterwards so that the check below serves both
        // cases.
        if (partial) {
            for (const QString& written : left) {
                const checker::CheckResult r = checker::checkOoxml((dir + "/" + written).toStdString());
                QVERIFY2(r.clean() && written.startsWith("新"), qPrintable(job + ": " + written + " is not a clean result"));
            }
            left.clear();
        }
        QVERIFY2(left.isEmpty(), qPrintable(job + ": left in the folder: " + left.join(", ")));
        // Without NoDotAndDotDot the listing would hold . and .. and never be empty. Subfolders
        // count as leftovers as well.
        const QStringList tmp = QDir(dir + ".tmp").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QVERIFY2(tmp.isEmpty(), qPrintable(job + ": left in the temporary folder: " + tmp.join(", ")));
        qInfo("%s %s: exit 2 in %lld ms: %s", qPrintable(kind), qPrintable(job), run.millis, qPrintable(said.section('\n', 0, 1)));
    }
}

namespace {

// The entity is small and harmless on purpose: the declaration alone must lead to refusal, not
// what it expands to.
const std::string kDoctype = "<!DOCTYPE sst [<!ENTITY e \"surprise\">]>";

// Puts the FF FE byte order mark in front and a zero byte after each character, so "<" becomes 3C
// 00. This is right for ASCII input only.
std::string utf16le(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

} // namespace

// One package check before either engine: each of these is refused for an .xlsx
// result (the native engine) and an .xls result (the office) with the same
// message, and nothing is written. The office alone accepted every one of them,
// reporting success with emptied strings or a shortened sheet.
void TestHostilePackages::refusedAlikeForBothResults_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");   // what the message must say
    const QString doctype = "文書型宣言を含む XML は読み込みません";
    // The expected reason starts with the part's name, so the message has to say which part is at
    // fault and not just which file.
    QTest::newRow("DOCTYPE past 64 KiB of prolog") << "long prolog" << "xl/sharedStrings.xml: " + doctype;
    QTest::newRow("DOCTYPE in a UTF-16 part") << "utf-16" << "xl/sharedStrings.xml: " + doctype;
    QTest::newRow("DOCTYPE after a comment holding <") << "comment" << "xl/sharedStrings.xml: " + doctype;
    QTest::newRow("DOCTYPE in a part named .XML") << "upper case" << "xl/extra.XML: " + doctype;
    QTest::newRow("DOCTYPE in a part without an extension") << "no extension" << "xl/extra: " + doctype;
    QTest::newRow("a cut sheet part") << "cut sheet" << "xl/worksheets/sheet2.xml: XML の形が正しくありません";
    QTest::newRow("a missing sheet part") << "missing sheet" << "シートの部品 xl/worksheets/sheet2.xml がありません";
}
void TestHostilePackages::refusedAlikeForBothResults()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    Parts parts = fixture::minimalWorkbook();
    std::string& strings = parts["xl/sharedStrings.xml"];
    // The place just before the root element, behind the XML declaration, where a DOCTYPE is
    // allowed.
    const std::size_t root = strings.find("<sst ");
    // Used for an extra part that no other part is edited to mention. It must still be found, so
    // the check cannot be limited to parts reached through the workbook.
    const std::string extra = "<?xml version=\"1.0\"?>" + kDoctype + "<x>&e;</x>";
    // The comment and the spaces take about 71,000 bytes, more than 65,536, so a scan of the first
    // 64 KiB ends before it meets the DOCTYPE.
    if (kind == "long prolog") strings.insert(root, "<!--" + std::string(70000, 'x') + "-->\n" + std::string(1000, ' ') + kDoctype);
    if (kind == "utf-16") {
        // The order counts: both text edits search for single-byte text and would find nothing
        // once the part is UTF-16.
        strings.insert(root, kDoctype);
        strings = replaceAll(strings, "encoding=\"UTF-8\"", "encoding=\"UTF-16\"");
        strings = utf16le(strings);
    }
    // A scan that takes the < inside the comment for the start of the root element would stop
    // before the DOCTYPE.
    if (kind == "comment") strings.insert(root, "<!-- a < b -->" + kDoctype);
    if (kind == "upper case") parts["xl/extra.XML"] = extra;
    if (kind == "no extension") parts["xl/extra"] = extra;
    if (kind == "cut sheet") {
        std::string& sheet = parts["xl/worksheets/sheet2.xml"];
        // Ends the part right before row 2, which leaves its open elements unclosed.
        sheet.resize(sheet.find("<row r=\"2\""));
    }
    if (kind == "missing sheet") parts.erase("xl/worksheets/sheet2.xml");
    QString said[2];
    // Pass 0 asks for an .xlsx result and pass 1 for an .xls, each in a fresh folder with the same
    // two inputs.
    for (int i = 0; i < 2; ++i) {
        const QString dir = folder();
        const QString hostile = "悪い.xlsx";
        QVERIFY(fixture::writePackage(parts, (dir + "/" + hostile).toStdString()));
        QVERIFY(fixture::writePackage(fixture::minimalWorkbook(), (dir + "/good.xlsx").toStdString()));
        const QString generation = i == 0 ? "--xlsx" : "--xls";
        const sweep::BatchRun run = sweep::runBatch({"merge", generation, dir, "good.xlsx", hostile}, kTimeLimitMs, kMemoryLimit, dir + ".tmp");
        said[i] = run.output.trimmed();
        if (kind == "cut sheet") {
            // The engines read the sheet each its own way: the same sentence, the
            // details (where the XML breaks) may differ.
            QVERIFY2(said[i].contains(hostile + " のシート「Data」は壊れています（" + reason), qPrintable(generation + ": " + said[i]));
            // One broken sheet costs that sheet: the other sheets are written, and the
            // warning names the sheet left out.
            const QString result = i == 0 ? "新ExcelFile.xlsx" : "新ExcelFile.xls";
            QVERIFY2(run.exitCode == 1, qPrintable(generation + QStringLiteral(": exit %1: ").arg(run.exitCode) + said[i]));
            // QDir lists by name, so the expected list is in that order: good.xlsx, then 悪
            // (U+60AA), then 新 (U+65B0).
            QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), (QStringList{"good.xlsx", hostile, result}));
            continue;
        }
        QVERIFY2(said[i].contains(hostile + " は壊れています（" + reason), qPrintable(generation + ": " + said[i]));
        QVERIFY2(run.exitCode == 2, qPrintable(generation + QStringLiteral(": exit %1: ").arg(run.exitCode) + said[i]));
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), (QStringList{"good.xlsx", hostile}));
    }
    // The whole output is compared. The two runs had different folders, so it can match only if
    // the message does not contain the folder's path.
    if (kind != "cut sheet")
        QCOMPARE(said[1], said[0]);
}

// A Strict package may be refused with a clear message, or read and written as
// Transitional; never mixed, never passed through as Strict.
void TestHostilePackages::strictIsRefusedOrNormalised()
{
    const QString dir = folder();
    QVERIFY(fixture::writePackage(strictWorkbook(), (dir + "/strict.xlsx").toStdString()));
    const sweep::BatchRun run = sweep::runBatch({"split", dir, "strict.xlsx"}, kTimeLimitMs, kMemoryLimit, dir + ".tmp");
    QVERIFY2(!run.timedOut && !run.crashed, qPrintable(run.output));
    // On refusal the input must be the only file left in the folder.
    if (run.exitCode == 2) {
        QVERIFY2(run.output.contains("strict.xlsx") && sweep::hasJapanese(run.output), qPrintable(run.output));
        QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 1);
        return;
    }
    QVERIFY2(run.exitCode == 0 || run.exitCode == 1, qPrintable(run.output));
    // A run that was not refused must yield both of these results, and a warning exit of 1 does
    // not excuse a missing or faulty one.
    for (const QString& result : {QString("新strict.1.xlsx"), QString("新strict.2.xlsx")}) {
        const checker::CheckResult r = checker::checkOoxml((dir + "/" + result).toStdString());
        QVERIFY2(r.clean(), qPrintable(result + ": " + QString::fromStdString(r.error)));
        const std::vector<checker::SheetEntry> sheets = checker::listSheets((dir + "/" + result).toStdString());
        QVERIFY(!sheets.empty());
    }
}

// Valid XML nested 200,000 deep in an extension the engine does not understand: a
// recursive reader would run out of stack. Refusing it or copying it are both
// fine; crashing, hanging or leaving files is not.
void TestHostilePackages::deepNestingNeitherCrashesNorHangs()
{
    const QString dir = folder();
    Parts parts = fixture::minimalWorkbook();
    std::string nest;
    const int depth = 200000;
    nest.reserve(std::size_t(depth) * 8);
    // All the opening tags come first, then as many closing ones. A level takes 5 + 6 = 11
    // characters, so the nest is about 2.2 MB: the depth is the strain here, not the size.
    for (int i = 0; i < depth; ++i) nest += "<x:d>";
    for (int i = 0; i < depth; ++i) nest += "</x:d>";
    // The edit is checked, since without it the test would go on with an ordinary flat workbook
    // and prove nothing. The x prefix is bound on ext, which keeps the nested tags valid.
    QVERIFY(fixture::edit(parts, "xl/workbook.xml", "</workbook>",
                          "<extLst><ext uri=\"{00000000-0000-0000-0000-000000000001}\" xmlns:x=\"urn:deep\">" + nest + "</ext></extLst></workbook>"));
    QVERIFY(fixture::writePackage(parts, (dir + "/deep.xlsx").toStdString()));
    // Both jobs use the same folder, so split starts with whatever merge has left there, and the
    // scan for results after it covers merge's output again.
    for (const QStringList& args : {QStringList{"merge", dir, "deep.xlsx"}, QStringList{"split", "--overwrite", dir, "deep.xlsx"}}) {
        const sweep::BatchRun run = sweep::runBatch(args, kTimeLimitMs, kMemoryLimit, dir + ".tmp");
        QVERIFY2(!run.timedOut, "still running after the time limit");
        QVERIFY2(!run.crashed, qPrintable("crashed: " + run.output));
        QVERIFY2(run.exitCode >= 0 && run.exitCode <= 2, qPrintable(run.output));
        if (run.exitCode == 2) QVERIFY2(run.output.contains("deep.xlsx") && sweep::hasJapanese(run.output), qPrintable(run.output));
        const QStringList tmp = QDir(dir + ".tmp").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QVERIFY2(tmp.isEmpty(), qPrintable("left in the temporary folder: " + tmp.join(", ")));
        // Finding no result is accepted here, as the file may have been refused; whatever was
        // written must pass the checker.
        for (const QString& written : QDir(dir).entryList({"新*"}, QDir::Files)) {
            const checker::CheckResult r = checker::checkOoxml((dir + "/" + written).toStdString());
            QVERIFY2(r.clean(), qPrintable(written + " is not a clean result"));
        }
        qInfo("%s: exit %d in %lld ms", qPrintable(args.first()), run.exitCode, run.millis);
    }
}

// Supplies a main() with a QCoreApplication, so no display is needed. The .moc include has to
// follow the class, because Q_OBJECT is used in a .cpp file and its generated code must be
// compiled here.
QTEST_GUILESS_MAIN(TestHostilePackages)
#include "test_hostile_packages.moc"
