// Putting a result into place: whole or not at all, and never over a file nobody
// agreed to replace, on file systems with and without RENAME_NOREPLACE and hard
// links (played through the placement calls), and when the disk is full.

#include "fixture_files.h"
#include "workbook/atomic_save.h"
#include "workbook/error.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;
using workbook::ErrorCode;
using workbook::Replace;

namespace {

// A workbook whose SaveAs runs a script: writes the file, or fails like a full disk.
class ScriptedBook : public workbook::Workbook {
public:
    std::function<workbook::Notices(const fs::path&)> saveAs;
    std::string Name() const override { return "Book1"; }
    workbook::Sheets& Sheets() override { throw std::logic_error("not used"); }
    workbook::Notices SaveAs(const fs::path& path, workbook::FileFormat) override { return saveAs(path); }
};

// The file system the placement calls play; what each call did, for the checks.
struct Played {
    bool renameNoReplace = true;
    bool hardLinks = true;
    int renameNoReplaceError = EINVAL;   // when unsupported or told to fail
    int renameError = 0;                 // a plain rename fails with this when set
    std::function<void()> beforeLinkFails;   // runs as link() fails (a file appearing then)
    std::vector<std::string> calls;
};
Played g_played;

int playedRenameNoReplace(const char* from, const char* to)
{
    g_played.calls.push_back("renameNoReplace");
    if (!g_played.renameNoReplace) {
        errno = g_played.renameNoReplaceError;
        return -1;
    }
    return workbook::systemPlacementCalls().renameNoReplace(from, to);
}
int playedLink(const char* from, const char* to)
{
    g_played.calls.push_back("link");
    if (!g_played.hardLinks) {
        if (g_played.beforeLinkFails) g_played.beforeLinkFails();
        errno = EPERM;   // what FAT answers
        return -1;
    }
    return workbook::systemPlacementCalls().link(from, to);
}
int playedRename(const char* from, const char* to)
{
    g_played.calls.push_back("rename");
    if (g_played.renameError) {
        errno = g_played.renameError;
        return -1;
    }
    return workbook::systemPlacementCalls().rename(from, to);
}
int playedCreateExclusive(const char* path)
{
    g_played.calls.push_back("createExclusive");
    return workbook::systemPlacementCalls().createExclusive(path);
}
const workbook::PlacementCalls kPlayed{playedRenameNoReplace, playedLink, playedRename, playedCreateExclusive};

std::set<std::string> entriesOf(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

} // namespace

class TestAtomicSave : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_folder;
    fs::path m_result;
    ScriptedBook m_book;

    workbook::Error saveFails(Replace replace)
    {
        try {
            workbook::saveAtomically(m_book, m_result, workbook::FileFormat::Xlsx, replace, kPlayed);
        } catch (const workbook::Error& e) {
            return e;
        }
        qFatal("the save did not fail");
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_folder = m_dir->path().toStdString();
        m_result = m_folder / "新ExcelFile.xlsx";
        m_book.saveAs = [](const fs::path& path) {
            fixture::writeBytes(path, "our result");
            return workbook::Notices{};
        };
        g_played = {};
    }

    void refusedNeverReplaces_data()
    {
        QTest::addColumn<bool>("renameNoReplace");
        QTest::addColumn<bool>("hardLinks");
        QTest::addColumn<bool>("appears");   // another program writes the result's name during the save
        QTest::addColumn<QStringList>("calls");
        const QStringList atomic{"renameNoReplace"};
        const QStringList linked{"renameNoReplace", "link"};
        const QStringList placeholder{"renameNoReplace", "link", "createExclusive", "rename"};
        QTest::newRow("renameat2") << true << true << false << atomic;
        QTest::newRow("renameat2, a file appears") << true << true << true << atomic;
        QTest::newRow("no RENAME_NOREPLACE: link") << false << true << false << linked;
        QTest::newRow("no RENAME_NOREPLACE: link, a file appears") << false << true << true << linked;
        QTest::newRow("no hard links: placeholder") << false << false << false << placeholder;
        QTest::newRow("no hard links: placeholder, a file appears") << false << false << true
                                                                   << QStringList{"renameNoReplace", "link", "createExclusive"};
    }
    void refusedNeverReplaces()
    {
        QFETCH(bool, renameNoReplace);
        QFETCH(bool, hardLinks);
        QFETCH(bool, appears);
        QFETCH(QStringList, calls);
        g_played.renameNoReplace = renameNoReplace;
        g_played.hardLinks = hardLinks;
        if (appears)
            m_book.saveAs = [this](const fs::path& path) {
                fixture::writeBytes(path, "our result");
                fixture::writeBytes(m_result, "someone else's");
                return workbook::Notices{};
            };
        if (appears) {
            const workbook::Error e = saveFails(Replace::Refused);
            QCOMPARE(e.code(), ErrorCode::WriteFailed);
            QCOMPARE(e.file(), m_result);
            QVERIFY2(e.detail().find("同じ名前のファイルが作られた") != std::string::npos, e.message().c_str());
            QCOMPARE(fixture::readBytes(m_result), QByteArray("someone else's"));
        } else {
            workbook::saveAtomically(m_book, m_result, workbook::FileFormat::Xlsx, Replace::Refused, kPlayed);
            QCOMPARE(fixture::readBytes(m_result), QByteArray("our result"));
        }
        QStringList made;
        for (const std::string& call : g_played.calls) made << QString::fromStdString(call);
        QCOMPARE(made, calls);
        QCOMPARE(entriesOf(m_folder), std::set<std::string>{"新ExcelFile.xlsx"});
    }

    // The race a plain rename lost: the file appears just as link() is refused.
    void aFileThatAppearsAsLinkFailsStays()
    {
        g_played.renameNoReplace = false;
        g_played.hardLinks = false;
        g_played.beforeLinkFails = [this] { fixture::writeBytes(m_result, "someone else's"); };
        const workbook::Error e = saveFails(Replace::Refused);
        QVERIFY2(e.detail().find("同じ名前のファイルが作られた") != std::string::npos, e.message().c_str());
        QCOMPARE(fixture::readBytes(m_result), QByteArray("someone else's"));
        QCOMPARE(entriesOf(m_folder), std::set<std::string>{"新ExcelFile.xlsx"});
    }

    void aFailedPlacementLeavesNoPlaceholder()
    {
        g_played.renameNoReplace = false;
        g_played.hardLinks = false;
        g_played.renameError = ENOSPC;
        const workbook::Error e = saveFails(Replace::Refused);
        QCOMPARE(e.code(), ErrorCode::WriteFailed);
        QVERIFY2(e.detail().starts_with("保存先にファイルを置けません"), e.message().c_str());
        QVERIFY(entriesOf(m_folder).empty());
    }

    // A refusal for any other reason than "unsupported" is final: no other way is tried.
    void renameNoReplaceFailingForAnotherReasonStops()
    {
        g_played.renameNoReplace = false;
        g_played.renameNoReplaceError = EACCES;
        const workbook::Error e = saveFails(Replace::Refused);
        QVERIFY2(e.detail().starts_with("保存先にファイルを置けません"), e.message().c_str());
        QCOMPARE(g_played.calls, std::vector<std::string>{"renameNoReplace"});
        QVERIFY(entriesOf(m_folder).empty());
    }

    void allowedReplacesTheOlderResult()
    {
        fixture::writeBytes(m_result, "older result");
        workbook::saveAtomically(m_book, m_result, workbook::FileFormat::Xlsx, Replace::Allowed, kPlayed);
        QCOMPARE(fixture::readBytes(m_result), QByteArray("our result"));
        QCOMPARE(g_played.calls, std::vector<std::string>{"rename"});
        QCOMPARE(entriesOf(m_folder), std::set<std::string>{"新ExcelFile.xlsx"});
    }

    // A full disk: the engine writes part of the file and fails. The older result stays whole.
    void aFullDiskKeepsTheOlderResult_data()
    {
        QTest::addColumn<bool>("asError");   // the engine's own Error, or any other exception
        QTest::newRow("engine error") << true;
        QTest::newRow("other exception") << false;
    }
    void aFullDiskKeepsTheOlderResult()
    {
        QFETCH(bool, asError);
        fixture::writeBytes(m_result, "older result");
        m_book.saveAs = [asError](const fs::path& path) -> workbook::Notices {
            fixture::writeBytes(path, "our res");
            if (asError) throw workbook::Error(ErrorCode::WriteFailed, path, {}, "ディスクがいっぱいです");
            throw std::runtime_error("No space left on device");
        };
        const workbook::Error e = saveFails(Replace::Allowed);
        QCOMPARE(e.code(), ErrorCode::WriteFailed);
        QCOMPARE(e.file(), m_result);
        QVERIFY2(e.message().starts_with("新ExcelFile.xlsx を保存できません"), e.message().c_str());
        QVERIFY(g_played.calls.empty());
        QCOMPARE(fixture::readBytes(m_result), QByteArray("older result"));
        QCOMPARE(entriesOf(m_folder), std::set<std::string>{"新ExcelFile.xlsx"});
    }
};

QTEST_GUILESS_MAIN(TestAtomicSave)
#include "test_atomic_save.moc"
