#pragma once
// A scripted engine for the job layer's tests: books by path with their sheets,
// chosen failures, and a call log. SaveAs writes a small real file that lists the
// workbook's sheets one per line ("name<TAB>origin"), so that tests can check the
// layout, the atomic rename and that sources stay untouched.

#include "workbook/engines.h"
#include "workbook/error.h"
#include "workbook/object_model.h"
#include "workbook/sheet_names.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fake {

using workbook::Error;
using workbook::ErrorCode;

struct SheetSpec {
    std::string name;
    workbook::SheetKind kind = workbook::SheetKind::Worksheet;
    bool copyFails = false;            // Copy throws Error{SheetNotCopyable}
    workbook::Notices copyNotices;     // what Copy reports as carried in part
};

struct BookSpec {
    std::vector<SheetSpec> sheets;
    std::optional<ErrorCode> openFails;   // Open throws this
};

struct Script {
    std::map<std::filesystem::path, BookSpec> books;   // by the full path Open receives
    std::optional<ErrorCode> startFails;               // start() throws this
    std::set<std::string> saveFails;                   // file names whose SaveAs throws WriteFailed...
    bool saveWritesBeforeFailing = true;               // ...after writing part of the file
    std::map<std::string, workbook::Notices> saveNotices;   // by file name
    std::function<void()> duringSave;                  // runs inside SaveAs, after the file is written
};

struct Log {
    std::vector<workbook::EngineKind> started;
    std::vector<std::string> calls;   // "Open <file name>", "Add", "Copy <sheet> After|Before", "SaveAs <path>", "Quit"
    int quits = 0;
    int alive = 0;                    // instances started and not yet quit
};

class FakeBook;

class FakeSheet : public workbook::Sheet {
public:
    FakeSheet(FakeBook& book, SheetSpec sheet, std::string origin, Log& log)
        : m_book(&book), m_spec(std::move(sheet)), m_origin(std::move(origin)), m_log(log) {}
    std::string Name() const override { return m_spec.name; }
    workbook::SheetKind Kind() const override { return m_spec.kind; }
    workbook::Notices Copy(workbook::Where where, workbook::Sheet& anchor) override;

    const std::string& origin() const { return m_origin; }
    FakeBook* book() const { return m_book; }

private:
    FakeBook* m_book;
    SheetSpec m_spec;
    std::string m_origin;   // "<book file name>" for a source sheet, "new" for a blank one
    Log& m_log;
};

class FakeBook : public workbook::Workbook, public workbook::Sheets {
public:
    FakeBook(std::string name, const Script& script, Log& log) : m_name(std::move(name)), m_script(script), m_log(log) {}

    std::string Name() const override { return m_name; }
    workbook::Sheets& Sheets() override { return *this; }
    int Count() const override { return static_cast<int>(m_sheets.size()); }
    workbook::Sheet& Item(int position) override
    {
        if (position < 1 || position > Count()) throw Error(ErrorCode::InvalidArgument, m_name);
        return *m_sheets[static_cast<std::size_t>(position - 1)];
    }

    workbook::Notices SaveAs(const std::filesystem::path& path, workbook::FileFormat format) override
    {
        m_log.calls.push_back("SaveAs " + path.string());
        const std::string name = path.filename().string();
        const bool fails = m_script.saveFails.count(name) > 0;
        if (!fails || m_script.saveWritesBeforeFailing) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << (format == workbook::FileFormat::Xlsx ? "xlsx\n" : "xls\n");
            if (fails) {
                out << "half written";
            } else {
                for (const auto& sheet : m_sheets) out << sheet->Name() << '\t' << sheet->origin() << '\n';
            }
        }
        if (m_script.duringSave) m_script.duringSave();
        if (fails) throw Error(ErrorCode::WriteFailed, path, {}, "ディスクがいっぱいです");
        const auto notices = m_script.saveNotices.find(name);
        return notices == m_script.saveNotices.end() ? workbook::Notices{} : notices->second;
    }

    void append(SheetSpec sheet, const std::string& origin)
    {
        m_sheets.push_back(std::make_unique<FakeSheet>(*this, std::move(sheet), origin, m_log));
    }

    void insert(const FakeSheet& anchor, workbook::Where where, SheetSpec sheet, const std::string& origin)
    {
        std::size_t at = 0;
        while (at < m_sheets.size() && m_sheets[at].get() != &anchor) ++at;
        if (at == m_sheets.size()) throw Error(ErrorCode::InvalidArgument, m_name, {}, "anchor not in book");
        sheet.name = workbook::uniqueSheetName(sheet.name, [&](const std::string& taken) {
            for (const auto& sheet : m_sheets)
                if (workbook::sameSheetName(sheet->Name(), taken)) return true;
            return false;
        });
        sheet.copyFails = false;
        const auto position = m_sheets.begin() + static_cast<std::ptrdiff_t>(where == workbook::Where::After ? at + 1 : at);
        m_sheets.insert(position, std::make_unique<FakeSheet>(*this, std::move(sheet), origin, m_log));
    }

private:
    std::string m_name;
    const Script& m_script;
    Log& m_log;
    std::vector<std::unique_ptr<FakeSheet>> m_sheets;
};

inline workbook::Notices FakeSheet::Copy(workbook::Where where, workbook::Sheet& anchor)
{
    m_log.calls.push_back("Copy " + m_spec.name + (where == workbook::Where::After ? " After" : " Before"));
    if (m_spec.copyFails) throw Error(ErrorCode::SheetNotCopyable, m_book->Name(), m_spec.name, "壊れた図形があります");
    auto* target = dynamic_cast<FakeSheet*>(&anchor);
    if (!target) throw Error(ErrorCode::InvalidArgument, m_book->Name(), m_spec.name, "foreign anchor");
    SheetSpec copy = m_spec;
    copy.copyNotices.clear();
    target->book()->insert(*target, where, copy, m_origin);
    return m_spec.copyNotices;
}

class FakeApplication : public workbook::Application, public workbook::Workbooks {
public:
    FakeApplication(const Script& script, Log& log) : m_script(script), m_log(log) { ++m_log.alive; }
    ~FakeApplication() override { Quit(); }

    workbook::Workbooks& Workbooks() override { return *this; }
    workbook::Workbook& Open(const std::filesystem::path& path) override
    {
        m_log.calls.push_back("Open " + path.filename().string());
        const auto found = m_script.books.find(path);
        if (found == m_script.books.end()) throw Error(ErrorCode::NotFound, path);
        if (found->second.openFails) throw Error(*found->second.openFails, path);
        auto book = std::make_unique<FakeBook>(path.filename().string(), m_script, m_log);
        for (const SheetSpec& sheet : found->second.sheets) book->append(sheet, path.filename().string());
        m_books.push_back(std::move(book));
        return *m_books.back();
    }
    workbook::Workbook& Add() override
    {
        m_log.calls.push_back("Add");
        m_books.push_back(std::make_unique<FakeBook>("Book" + std::to_string(++m_added), m_script, m_log));
        SheetSpec blank;
        blank.name = "Sheet1";
        m_books.back()->append(std::move(blank), "new");
        return *m_books.back();
    }
    void Quit() noexcept override
    {
        if (m_quit) return;
        m_quit = true;
        m_log.calls.push_back("Quit");
        ++m_log.quits;
        --m_log.alive;
    }

private:
    const Script& m_script;
    Log& m_log;
    std::vector<std::unique_ptr<FakeBook>> m_books;
    int m_added = 0;
    bool m_quit = false;
};

class FakeEngines : public workbook::EngineFactory {
public:
    Script script;
    Log log;

    std::unique_ptr<workbook::Application> start(workbook::EngineKind kind) override
    {
        log.started.push_back(kind);
        if (script.startFails) throw Error(*script.startFails, {}, {}, "fake engine refused");
        return std::make_unique<FakeApplication>(script, log);
    }
};

} // namespace fake
