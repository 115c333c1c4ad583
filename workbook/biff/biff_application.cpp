#include "biff_application.h"

#include "../error.h"
#include "../sheet_names.h"
#include "biff_strings.h"
#include "utf16_text.h"
#include "book_writer.h"
#include "scanned_books.h"

#include <algorithm>

namespace workbook {

template <>
std::unique_ptr<biff::SourceBook> openPlannedSource<biff::SourceBook>(const std::filesystem::path& path)
{
    std::unique_ptr<biff::SourceBook> source = biff::takeScannedBook(path);
    return source ? std::move(source) : std::make_unique<biff::SourceBook>(path);
}

} // namespace workbook

namespace workbook::biff {

std::string BiffSheet::Name() const { return toUtf8(m_plan.name); }

SheetKind BiffSheet::Kind() const
{
    if (!m_plan.book) return SheetKind::Worksheet;
    switch (m_plan.book->sheets[std::size_t(m_plan.sourceIndex)].type) {
    case 1: return SheetKind::Macrosheet;
    case 2: return SheetKind::Chartsheet;
    default: return SheetKind::Worksheet;
    }
}

Notices BiffSheet::Copy(Where where, Sheet& anchor)
{
    auto* target = dynamic_cast<BiffSheet*>(&anchor);
    if (!target) throw Error(ErrorCode::InvalidArgument, {}, Name(), "anchor is not a sheet of this engine");
    // Worksheets (dialog sheets among them), Excel 4 macro sheets and chart sheets are
    // carried; VBA modules never reach here (the scan sends their books to the office).
    if (m_plan.book && m_plan.book->sheets[std::size_t(m_plan.sourceIndex)].type > 2)
        throw Error(ErrorCode::SheetNotCopyable, m_plan.book->file(), Name(), "ワークシート以外のシートはこの方法では写せません");
    // A sheet whose BOUNDSHEET does not lead to a worksheet BOF is left out alone.
    if (m_plan.book && !m_plan.book->sheets[std::size_t(m_plan.sourceIndex)].startsWithBof)
        throw Error(ErrorCode::Corrupt, m_plan.book->file(), Name(), "the sheet's BOUNDSHEET does not point at its BOF");
    return target->book().insertCopy(m_plan, where, *target);
}

BiffWorkbook::BiffWorkbook(std::unique_ptr<SourceBook> source) : m_source(std::move(source))
{
    m_name = m_source->fileName();
    for (int i = 0; i < int(m_source->sheets.size()); ++i) {
        const SourceSheet& s = m_source->sheets[std::size_t(i)];
        m_sheets.push_back(std::make_unique<BiffSheet>(*this, ResultSheet{m_source.get(), i, s.name, s.state}));
    }
}

BiffWorkbook::BiffWorkbook(std::string name) : m_name(std::move(name))
{
    m_sheets.push_back(std::make_unique<BiffSheet>(*this, ResultSheet{nullptr, -1, u"Sheet1", 0}));
    m_names.add("Sheet1");
}

Sheet& BiffWorkbook::Item(int position) { return plannedSheetAt(m_sheets, position, m_name); }

Notices BiffWorkbook::insertCopy(const ResultSheet& plan, Where where, const BiffSheet& anchor)
{
    if (!isNew()) throw Error(ErrorCode::Unsupported, m_name, toUtf8(plan.name), "copies go into new workbooks only");
    const auto at = plannedSlot(m_sheets, anchor, where, m_name, toUtf8(plan.name));
    ResultSheet copy = plan;
    // Formulas point at sheets by position, so a new name needs no rewriting.
    Notices notices;
    copy.name = toUtf16(plannedCopyName(m_names, toUtf8(plan.name), notices));
    if (copy.book && copy.book->hasVba
        && std::find(m_macroNoticed.begin(), m_macroNoticed.end(), copy.book) == m_macroNoticed.end()) {
        m_macroNoticed.push_back(copy.book);
        notices.push_back(copy.book->fileName() + " のマクロ (VBA) は結果のブックに含まれていません");
    }
    m_sheets.insert(at, std::make_unique<BiffSheet>(*this, std::move(copy)));
    return notices;
}

Notices BiffWorkbook::SaveAs(const std::filesystem::path& path, FileFormat format)
{
    if (format != FileFormat::Xls) throw Error(ErrorCode::Unsupported, path, {}, ".xlsx is written by the OOXML engine");
    std::vector<ResultSheet> plan;
    for (const auto& s : m_sheets) plan.push_back(s->plan());
    return writeBook(plan, path);
}

std::unique_ptr<Application> startBiffApplication()
{
    return std::make_unique<BiffApplication>();
}

} // namespace workbook::biff
