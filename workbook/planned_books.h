#pragma once
// What the two in-process engines share of the object model: an opened workbook is a
// read-only source, a new workbook is a plan (which sheet of which source, under which
// name, in which place) that SaveAs carries out. The engines differ in their sources
// and their writers; the list of books, the sheet positions and the naming of copies
// are the same.

#include "error.h"
#include "object_model.h"
#include "sheet_names.h"
#include "side_by_side.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace workbook {

// The sheet at a 1-based position of a plan. Throws Error{InvalidArgument} outside
// 1..size.
template <class SheetPtr>
Sheet& plannedSheetAt(const std::vector<SheetPtr>& sheets, int position, const std::string& book)
{
    if (position < 1 || position > int(sheets.size()))
        throw Error(ErrorCode::InvalidArgument, book, {}, "sheet position " + std::to_string(position) + " of " + std::to_string(sheets.size()));
    return *sheets[std::size_t(position - 1)];
}

// Where a copy goes: before or after anchor. Throws Error{InvalidArgument} when
// anchor is not a sheet of this plan.
template <class SheetPtr, class SheetT>
typename std::vector<SheetPtr>::iterator plannedSlot(std::vector<SheetPtr>& sheets, const SheetT& anchor, Where where,
                                                     const std::string& book, const std::string& copy)
{
    auto at = std::find_if(sheets.begin(), sheets.end(), [&](const SheetPtr& s) { return s.get() == &anchor; });
    if (at == sheets.end()) throw Error(ErrorCode::InvalidArgument, book, copy, "anchor not in this workbook");
    if (where == Where::After) ++at;
    return at;
}

// The names a plan's sheets hold, folded once each: a book from anywhere may hold
// thousands of sheets of one name, and comparing each copy's candidates with every
// sheet before it took minutes for a book of a few hundred (each candidate against
// each sheet, for each copy).
class PlannedNames {
public:
    void add(const std::string& name) { m_keys.insert(sheetNameKey(name)); }
    bool taken(const std::string& name) const { return m_keys.contains(sheetNameKey(name)); }
    // A free name for valid, now taken: valid itself or "valid (n)", the numbers
    // already given for valid not tried again.
    std::string take(const std::string& valid)
    {
        int& next = m_next[sheetNameKey(valid)];
        std::string name = uniqueSheetName(valid, [&](const std::string& candidate) { return taken(candidate); }, next);
        add(name);
        return name;
    }

private:
    std::unordered_set<std::string> m_keys;
    std::unordered_map<std::string, int> m_next;
};

// The name a copy of a sheet called wanted takes among the names of a plan: a valid
// name (readers refuse some that other writers allowed), made unique as "Name (2)",
// and added to names. A notice says so when the name is not the one wanted for a
// reason other than a clash; referencesFollow is appended when the writer rewrites
// what points at the sheet.
inline std::string plannedCopyName(PlannedNames& names, const std::string& wanted, Notices& notices, const std::string& referencesFollow = {})
{
    const std::string valid = validSheetName(wanted);
    std::string name = names.take(valid);
    if (wanted.empty()) notices.push_back("名前のないシートを「" + name + "」という名前で保存しました");
    else if (valid != wanted)
        notices.push_back("シート名「" + wanted + "」はシート名として使えないため、「" + name + "」に変えました" + referencesFollow);
    return name;
}

// How Open gets a Source: read from the file, unless the engine has it at hand (the
// BIFF8 engine takes the book its engine choice just read: biff/scanned_books.h).
template <class Source>
std::unique_ptr<Source> openPlannedSource(const std::filesystem::path& path)
{
    return std::make_unique<Source>(path);
}

// The books of one engine instance: Open makes a Book of a Source read from the file,
// Add a new Book "Book1", "Book2", …
template <class Book, class Source>
class PlannedWorkbooks final : public Workbooks {
public:
    Workbook& Open(const std::filesystem::path& path) override
    {
        m_books.push_back(std::make_unique<Book>(openPlannedSource<Source>(path)));
        return *m_books.back();
    }
    Workbook& Add() override
    {
        m_books.push_back(std::make_unique<Book>("Book" + std::to_string(++m_added)));
        return *m_books.back();
    }
    void clear() { m_books.clear(); }

private:
    std::vector<std::unique_ptr<Book>> m_books;
    int m_added = 0;
};

template <class Book, class Source>
class PlannedApplication final : public Application {
public:
    workbook::Workbooks& Workbooks() override { return m_workbooks; }
    // A source that may be read from several threads at once says so
    // (Source::kReadsSideBySide): a split then saves its results side by side,
    // one per core.
    unsigned concurrentSaves() const override
    {
        if constexpr (requires { Source::kReadsSideBySide; })
            if (Source::kReadsSideBySide) return sideBySideThreads();
        return 1;
    }
    void Quit() noexcept override { m_workbooks.clear(); }

private:
    PlannedWorkbooks<Book, Source> m_workbooks;
};

} // namespace workbook
