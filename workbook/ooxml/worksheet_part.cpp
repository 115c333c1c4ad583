#include "worksheet_part.h"

#include "../error.h"
#include "cells_unchanged.h"
#include "package_xml.h"
#include "sheet_shell.h"
#include "sheet_stream.h"

#include <pugixml.hpp>

#include <optional>
#include <string_view>

namespace workbook::ooxml {

namespace {

constexpr std::size_t kChunk = 1u << 20;   // bytes of a sheet part read at a time

// Where the empty sheetData the shell was built with stands in its serialisation.
std::size_t sheetDataMark(const std::string& shell)
{
    for (std::size_t at = 0; (at = shell.find("<sheetData", at)) != std::string::npos; at += 10)
        if (at + 10 < shell.size() && (shell[at + 10] == '/' || shell[at + 10] == ' ')) return at;
    return std::string::npos;
}

// What changes in the cells of one copied sheet: style and string indexes when the
// source's tables were merged, dates when the date systems differ, and formulas.
CellRewrite cellRewrite(CopyPlan& copy, FormulaRebinder& rebinder)
{
    SourceState& st = *copy.state;
    CellRewrite rw;
    if (!st.styles.identity) rw.xf = &st.styles.xf;
    if (!st.sstIdentity) rw.sst = &st.sst;
    rw.dropCellMetadata = st.dropCellMetadata;
    if (st.dateShift != 0) {
        rw.dateXf = &st.dateXf;
        rw.dateShift = st.dateShift;
    }
    rw.formula = [&rebinder, &copy](std::string_view f) { return rebinder.rewrite(*copy.state, &copy, f, Use::Cell); };
    return rw;
}

} // namespace

std::string renderWorksheet(CopyPlan& copy, bool selected, FormulaRebinder& rebinder, bool write, bool& changed)
{
    SourceState& st = *copy.state;
    const SourcePackage& pkg = *st.pkg;
    const SourceSheet& sheet = pkg.sheets()[std::size_t(copy.sourceIndex)];
    if (!write) {
        // Scanned already, for the strings the result needs.
        const std::optional<SheetScan::Outline>& outline = pkg.scanSheet(copy.sourceIndex).outline;
        if (outline && cellsCannotChange(copy, *outline)) {
            // What the cell pass below would conclude, from the shell alone.
            pugi::xml_document doc;
            parseXml(doc, outline->head + "<sheetData/>" + outline->tail, pkg.file(), sheet.part);
            bool dirty = false;
            transformSheetShell(doc, copy, selected, rebinder, dirty);
            changed = dirty;
            copy.untouchedCells.reset();
            if (dirty) copy.untouchedCells = CopyPlan::UntouchedCells{outline->dataBegin, outline->dataEnd, outline->rootTag, outline->rootName};
            return {};
        }
    }
    CellRewrite rw = cellRewrite(copy, rebinder);
    std::string data;
    std::optional<SheetStream> stream;
    bool rewritten = false;
    try {
        // Learning what would change reads the part in chunks, never whole; a
        // prefixed root (its elements renamed below, in the whole text) is then
        // read again the whole-part way.
        const ZipEntry* entry = write ? nullptr : pkg.zip().find(sheet.part);
        if (entry) {
            stream.emplace(&rw, nullptr);
            pkg.zip().readChunks(*entry, [&](std::string_view chunk) { stream->feed(chunk); }, kChunk);
            stream->finish();
        }
        if (!entry || stream->rootName().find(':') != std::string::npos) {
            std::string text = pkg.zip().read(sheet.part);
            rewritten = unprefixMainNamespace(text);
            stream.emplace(&rw, write ? &data : nullptr);
            // In chunks, so that the stream's buffer stays small beside the text.
            for (std::size_t at = 0; at < text.size(); at += kChunk) stream->feed(std::string_view(text).substr(at, kChunk));
            stream->finish();
        }
    } catch (const XmlSyntaxError& e) {
        throw Error(ErrorCode::Corrupt, pkg.file(), sheet.name, sheet.part + ": " + e.what());
    }
    pugi::xml_document doc;
    parseXml(doc, stream->foundSheetData() ? stream->head() + "<sheetData/>" + stream->tail() : stream->head(), pkg.file(), sheet.part);
    bool dirty = false;
    transformSheetShell(doc, copy, selected, rebinder, dirty);
    if (!write) {
        changed = dirty || rw.changed || rewritten;
        copy.untouchedCells.reset();
        // Only the shell changes: the cells are copied as bytes when written.
        if (dirty && !rw.changed && !rewritten && stream->foundSheetData() && stream->rootName().find(':') == std::string::npos)
            copy.untouchedCells = CopyPlan::UntouchedCells{stream->sheetDataBegin(), stream->sheetDataEnd(), stream->rootTag(), stream->rootName()};
        return {};
    }
    const std::string shell = nodeXml(doc);
    doc.reset();
    std::string out;
    out.reserve(data.size() + shell.size() + 64);
    out += kXmlDeclaration;
    const std::size_t mark = sheetDataMark(shell);
    if (!stream->foundSheetData() || mark == std::string::npos) {
        out += shell;
        return out;
    }
    const std::size_t markEnd = shell.find("/>", mark) + 2;
    out.append(shell, 0, mark);
    out += data;
    out.append(shell, markEnd, std::string::npos);
    changed = true;
    return out;
}

bool renderWorksheetStreaming(CopyPlan& copy, bool selected, FormulaRebinder& rebinder, const std::function<void(std::string_view)>& sink)
{
    SourceState& st = *copy.state;
    const SourcePackage& pkg = *st.pkg;
    const SourceSheet& sheet = pkg.sheets()[std::size_t(copy.sourceIndex)];
    const ZipEntry* entry = pkg.zip().find(sheet.part);
    if (!entry) return false;
    auto shellOf = [&](const std::string& text, bool before) {
        pugi::xml_document doc;
        parseXml(doc, text, pkg.file(), sheet.part);
        bool dirty = false;
        transformSheetShell(doc, copy, selected, rebinder, dirty);
        const std::string shell = nodeXml(doc);
        const std::size_t mark = sheetDataMark(shell);
        if (mark == std::string::npos) throw Error(ErrorCode::Corrupt, pkg.file(), sheet.name, sheet.part + ": sheetData lost");
        const std::size_t markEnd = shell.find("/>", mark) + 2;
        return before ? shell.substr(0, mark) : shell.substr(markEnd);
    };
    if (const auto& cells = copy.untouchedCells; cells && cells->end <= entry->size) {
        // The analysis found the cells unchanged: the head and tail go through the
        // shell, the bytes of sheetData between them as they are.
        std::string head, tail;
        std::uint64_t at = 0;
        pkg.zip().readChunks(*entry, [&](std::string_view chunk) {
            const std::uint64_t from = at;
            at += chunk.size();
            if (from < cells->begin) {
                const std::size_t n = std::size_t(std::min<std::uint64_t>(cells->begin - from, chunk.size()));
                head.append(chunk.substr(0, n));
                if (from + n < cells->begin) return;
                std::string start = kXmlDeclaration;
                start += shellOf(head + "<sheetData/></" + cells->rootName + ">", true);
                sink(start);
                chunk.remove_prefix(n);
                // Swapped, not assigned: an empty string assigned keeps the old buffer.
                std::string().swap(head);
            }
            const std::uint64_t here = at - chunk.size();
            if (here < cells->end) {
                const std::size_t n = std::size_t(std::min<std::uint64_t>(cells->end - here, chunk.size()));
                sink(chunk.substr(0, n));
                chunk.remove_prefix(n);
            }
            tail.append(chunk);
        }, kChunk);
        sink(shellOf(cells->rootTag + "<sheetData/>" + tail, false));
        return true;
    }
    struct Prefixed {};
    std::string out;
    CellRewrite rw = cellRewrite(copy, rebinder);
    SheetStream stream(&rw, &out);
    stream.beforeSheetData = [&](const std::string& head) {
        // A prefixed root goes the whole-part way, which renames its elements.
        if (stream.rootName().find(':') != std::string::npos) throw Prefixed{};
        out += kXmlDeclaration;
        out += shellOf(head + "<sheetData/></" + stream.rootName() + ">", true);
    };
    try {
        pkg.zip().readChunks(*entry, [&](std::string_view chunk) {
            stream.feed(chunk);
            if (out.size() >= kChunk) {
                sink(out);
                out.clear();
            }
        }, kChunk);
        stream.finish();
    } catch (const Prefixed&) {
        return false;
    } catch (const XmlSyntaxError& e) {
        throw Error(ErrorCode::Corrupt, pkg.file(), sheet.name, sheet.part + ": " + e.what());
    }
    // Without sheetData nothing was handed over (the head is the stream's until then).
    if (!stream.foundSheetData()) return false;
    out += shellOf(stream.rootTag() + "<sheetData/>" + stream.tail(), false);
    sink(out);
    return true;
}

std::string blankWorksheetXml(bool selected)
{
    std::string xml = kXmlDeclaration;
    xml += R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";
    xml += R"(<dimension ref="A1"/><sheetViews><sheetView )";
    if (selected) xml += R"(tabSelected="1" )";
    xml += R"(workbookViewId="0"/></sheetViews><sheetFormatPr defaultRowHeight="15"/><sheetData/>)";
    xml += R"(<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>)";
    return xml;
}

} // namespace workbook::ooxml
