#include "workbook_writer.h"

#include "../error.h"
#include "../side_by_side.h"
#include "../write_errors.h"
#include "chartsheet_part.h"
#include "content_types_part.h"
#include "copy_plan.h"
#include "defined_names_part.h"
#include "document_properties_part.h"
#include "external_links_part.h"
#include "formula_rebinder.h"
#include "metadata_part.h"
#include "package_writer.h"
#include "package_xml.h"
#include "persons_part.h"
#include "related_parts.h"
#include "relationships_part.h"
#include "shared_strings.h"
#include "styles_part.h"
#include "table_part.h"
#include "theme_part.h"
#include "workbook_part.h"
#include "worksheet_part.h"

#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace workbook::ooxml {

namespace {

// One result being written. run() reads as the package is laid out: the plan,
// what the books share (theme, styles, strings, metadata), each sheet with the
// parts it relates to, then the workbook's own parts.
class Writer {
public:
    Writer(const std::vector<PlannedSheet>& sheets, const std::filesystem::path& path)
        : m_planned(sheets), m_plan(sheets), m_package(path)
    {
    }
    Notices run();

private:
    void mergeSharedParts();
    void nameSheetParts();
    void analyseSheets();
    bool analyseSheet(CopyPlan& copy, FormulaRebinder& rebinder) const;
    void addSheetParts();
    void addWorkbookParts();

    const std::vector<PlannedSheet>& m_planned;
    ResultPlan m_plan;
    PackageWriter m_package;
    NoticeList m_notices;
    FormulaRebinder m_rebinder;
    RelatedParts m_related{m_package, m_rebinder, m_notices};
    ResultTheme m_theme;
    ResultStyles m_styles;
    SharedStrings m_strings;
    ResultMetadata m_metadata;
    std::vector<OutName> m_names;
    std::vector<std::string> m_sheetParts;                 // per position
};

Notices Writer::run()
{
    mergeSharedParts();
    planTableNames(m_plan.copies, m_plan.states);
    nameSheetParts();
    for (CopyPlan& copy : m_plan.copies) m_related.copyFor(copy);
    analyseSheets();
    m_rebinder.stopCollecting();
    m_names = planDefinedNames(m_plan.states, m_rebinder);
    noticeReferencesToSources(m_plan.states, m_notices);
    addExternalLinks(m_rebinder.externals(), m_package);
    addSheetParts();
    addWorkbookParts();
    m_package.write();
    return m_notices.notices();
}

// Book by book, in the result's order: what each brings decides how the next is
// merged (the first book's theme, Normal font and date system are the result's).
void Writer::mergeSharedParts()
{
    for (SourceState& st : m_plan.states) {
        const SourceState& first = m_plan.states.front();
        const std::vector<std::string> foreignTheme = m_theme.add(st);
        m_styles.add(st, first, foreignTheme, m_notices);
        addSourceStrings(m_strings, st);
        m_metadata.add(st, m_notices);
        m_styles.addDateSystem(st, first, m_notices);
    }
    if (!m_plan.states.empty()) m_styles.finish(m_plan.states.front());
}

void Writer::nameSheetParts()
{
    for (std::size_t i = 0; i < m_planned.size(); ++i) {
        const bool chart = m_planned[i].kind == SheetKind::Chartsheet;
        m_sheetParts.push_back(m_package.freePartName(chart ? "xl/chartsheets/sheet1.xml" : "xl/worksheets/sheet1.xml"));
        if (m_plan.copyAt[i]) m_plan.copyAt[i]->partName = m_sheetParts.back();
    }
}

// Whether the sheet would change, learning on the way what its formulas need.
bool Writer::analyseSheet(CopyPlan& copy, FormulaRebinder& rebinder) const
{
    bool changed = false;
    const bool selected = copy.position == m_plan.activeTab;
    if (copy.kind == SheetKind::Chartsheet) renderChartsheet(copy, selected, rebinder, false, changed);
    else renderWorksheet(copy, selected, rebinder, false, changed);
    return changed;
}

// Learns, before anything is written, which sheets change at all (the others are
// copied still compressed), and what their formulas need: names, external books,
// cells to cache. The sheets are read side by side, each learning on its own;
// what they learnt is then applied in their order, so that the result is the
// same as when they were read in turn (a sheet that reached an external book,
// numbered in the order of first use, is read again then, in turn).
void Writer::analyseSheets()
{
    std::vector<CopyPlan*> toRead;
    for (CopyPlan& copy : m_plan.copies) {
        // A sheet that will be rewritten anyway, of a book whose sheets all come
        // along and that has no names or links to learn about, needs no analysis:
        // its formulas are rewritten as it is written.
        const SourceState& st = *copy.state;
        const bool rewrittenAnyway = !st.styles.identity || !st.sstIdentity;
        const bool nothingToLearn = st.copiedName.size() == st.pkg->sheets().size() && !st.hasWorkbookNames
                                    && !st.pkg->workbookXml().document_element().child("externalReferences");
        if (rewrittenAnyway && nothingToLearn) {
            for (const auto& [index, name] : st.copiedName)
                if (name != st.pkg->sheets()[std::size_t(index)].name) m_rebinder.markRebound();
            continue;
        }
        toRead.push_back(&copy);
    }
    struct Reading {
        std::unique_ptr<FormulaRebinder> rebinder = std::make_unique<FormulaRebinder>(FormulaRebinder::ForOneSheet{});
        std::size_t rels = 0;   // the copy's relationships before it (a reading adds to them)
        bool changed = false;
        std::exception_ptr failure;
    };
    std::vector<Reading> readings(toRead.size());
    runSideBySide(toRead.size(), sideBySideThreads(), [&](std::size_t i) {
        Reading& r = readings[i];
        r.rels = toRead[i]->rels.size();
        try {
            r.changed = analyseSheet(*toRead[i], *r.rebinder);
        } catch (...) {
            r.failure = std::current_exception();
        }
    });
    for (std::size_t i = 0; i < toRead.size(); ++i) {
        Reading& r = readings[i];
        CopyPlan& copy = *toRead[i];
        if (r.failure) std::rethrow_exception(r.failure);
        if (r.rebinder->reachedExternals()) {
            copy.rels.erase(copy.rels.begin() + std::ptrdiff_t(r.rels), copy.rels.end());
            r.changed = analyseSheet(copy, m_rebinder);
        } else {
            r.rebinder->applyTo(m_rebinder);
        }
        copy.raw = !r.changed;
    }
}

void Writer::addSheetParts()
{
    for (std::size_t i = 0; i < m_planned.size(); ++i) {
        CopyPlan* copy = m_plan.copyAt[i];
        const std::string& name = m_sheetParts[i];
        const bool chart = m_planned[i].kind == SheetKind::Chartsheet;
        const std::string type = chart ? ct::chartsheet : ct::worksheet;
        if (!copy) {
            m_package.addText(name, type, blankWorksheetXml(int(i) == m_plan.activeTab));
            continue;
        }
        const SourcePackage& pkg = *copy->state->pkg;
        if (copy->raw) {
            m_package.addRaw(name, type, pkg.zip(), pkg.sheets()[std::size_t(copy->sourceIndex)].part);
        } else {
            const bool selected = copy->position == m_plan.activeTab;
            m_package.addInPieces(name, type, [this, copy, chart, selected](const std::function<void(std::string_view)>& sink) {
                bool changed = false;
                if (chart) return sink(renderChartsheet(*copy, selected, m_rebinder, true, changed));
                if (renderWorksheetStreaming(*copy, selected, m_rebinder, sink)) return;
                sink(renderWorksheet(*copy, selected, m_rebinder, true, changed));
            });
        }
        if (!copy->rels.empty()) m_package.addText(relsPartOf(name), {}, relationshipsXml(copy->rels));
    }
}

void Writer::addWorkbookParts()
{
    const std::string wb = kWorkbookPart;
    RelationshipList rels;
    WorkbookPartPlan plan;
    plan.base = m_plan.base;
    plan.activeTab = m_plan.activeTab;
    for (std::size_t i = 0; i < m_planned.size(); ++i) {
        const bool chart = m_planned[i].kind == SheetKind::Chartsheet;
        const std::string id = rels.add(chart ? rt::chartsheet : rt::worksheet, relativePartTarget(wb, m_sheetParts[i]));
        plan.sheets.push_back({m_plan.sheetNames[i], m_plan.sheetStates[i], id});
    }
    for (const ExternalBook& book : m_rebinder.externals()) plan.externalIds.push_back(rels.add(rt::externalLink, relativePartTarget(wb, book.part)));

    m_styles.addTo(m_package, rels);
    addSharedStringsPart(m_strings, m_package, rels);
    m_theme.addTo(m_package, rels);
    m_metadata.addTo(m_package, rels);
    // Threaded-comment authors of the books whose comments came along.
    PersonList persons;
    for (const SourceState& st : m_plan.states) {
        if (!st.needsPersons) continue;
        const std::string part = st.pkg->workbookRelPart("/person");
        if (!part.empty()) persons.add(st.pkg->zip().read(part), st.pkg->file(), part);
    }
    if (!persons.empty()) {
        m_package.addText(kPersonsPart, ct::person, persons.xml());
        rels.add(rt::person, "persons/person.xml");
    }

    plan.definedNames = definedNamesXml(m_names);
    plan.fullCalcOnLoad = m_rebinder.rebound() || !m_rebinder.externals().empty();
    for (const auto& [part, id] : m_related.pivotCacheIds())
        plan.pivotCaches.emplace_back(id, rels.add(std::string(rt::office) + "pivotCacheDefinition", relativePartTarget(wb, part)));
    m_package.addText(wb, ct::workbook, workbookXml(plan));
    m_package.addText(relsPartOf(wb), {}, relationshipsXml(rels.rels()));

    m_package.addText("docProps/app.xml", ct::app, appPropertiesXml(m_planned));
    m_package.addText("docProps/core.xml", ct::core, corePropertiesXml(std::time(nullptr)));
    m_package.addText("_rels/.rels", {},
                      relationshipsXml({{"rId1", ns::officeDocument, wb, false},
                                        {"rId2", rt::coreProps, "docProps/core.xml", false},
                                        {"rId3", rt::appProps, "docProps/app.xml", false}}));
    // Readers look for the content types first.
    m_package.addFirst(kContentTypesPart, contentTypesXml(m_package.parts()));
}

} // namespace

Notices writeWorkbook(const std::vector<PlannedSheet>& sheets, const std::filesystem::path& path)
{
    Writer writer(sheets, path);
    return writeNaming(path, [&] { return writer.run(); });
}

} // namespace workbook::ooxml
