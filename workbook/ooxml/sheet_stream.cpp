#include "sheet_stream.h"

#include "package_xml.h"

#include <algorithm>
#include <charconv>

namespace workbook::ooxml {

namespace {

// Shared-string indexes beyond this are not real tables' (Excel's own limit is
// far lower); they are left as written rather than sized into memory.
constexpr int kMaxStringIndex = 64 * 1024 * 1024;

bool parseInt(std::string_view s, int& v)
{
    s = trimXmlSpace(s);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using Edit = SheetStream::Edit;

void applyEdits(std::string_view raw, std::vector<Edit>& edits, std::string& out)
{
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::size_t at = 0;
    for (const Edit& e : edits) {
        out.append(raw.substr(at, e.begin - at));
        out += e.text;
        at = e.end;
    }
    out.append(raw.substr(at));
}

// An attribute value as a reader takes it, into out's buffer (this runs for
// every cell).
void attributeText(std::string_view raw, std::string& out)
{
    out.clear();
    appendXmlAttributeValue(raw, out);
}

// An index attribute as parseInt reads its value: plain digits, as nearly all
// are, without a copy; anything else as written out.
bool attributeInt(std::string_view raw, int& v, std::string& scratch)
{
    if (!raw.empty() && raw.size() <= 9) {
        int x = 0;
        std::size_t i = 0;
        while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') x = x * 10 + (raw[i++] - '0');
        if (i == raw.size()) {
            v = x;
            return true;
        }
    }
    attributeText(raw, scratch);
    return parseInt(scratch, v);
}

// The decimal digits of v, in buffer.
std::string_view digits(int v, char (&buffer)[16])
{
    const auto w = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string_view(buffer, std::size_t(w.ptr - buffer));
}

const XmlAttribute* attributeNamed(const std::vector<XmlAttribute>& attrs, std::string_view name)
{
    for (const XmlAttribute& a : attrs)
        if (sameName(a.name, name)) return &a;
    return nullptr;
}

} // namespace

SheetStream::SheetStream(CellRewrite* rewrite, std::string* out, const CellVisitor* visit)
    : m_rw(rewrite ? rewrite : &m_none), m_out(out), m_visit(visit)
{
}

void SheetStream::put(std::string_view s)
{
    if (!m_out) return;
    // Tokens copied as they are stand side by side in the buffer: they are
    // appended as one run when something else is written or the buffer moves.
    if (m_pendingSize && s.data() == m_pending + m_pendingSize) {
        m_pendingSize += s.size();
        return;
    }
    flush();
    if (s.data() >= m_buffer.data() && s.data() < m_buffer.data() + m_buffer.size()) {
        m_pending = s.data();
        m_pendingSize = s.size();
    } else {
        m_out->append(s);
    }
}

void SheetStream::flush()
{
    if (m_pendingSize) m_out->append(m_pending, m_pendingSize);
    m_pendingSize = 0;
}

std::string& SheetStream::flushed()
{
    flush();
    return *m_out;
}

void SheetStream::feed(std::string_view bytes)
{
    if (m_out) flush();
    // A <v> or <f> being read lies in the buffer, which is about to move: what
    // was read of it is kept aside, and the rest appended to it.
    if (m_collect != Collect::None && !m_collectSpilled) {
        m_collectRaw.assign(m_buffer, m_collectFrom, m_pos - m_collectFrom);
        m_collectSpilled = true;
    }
    if (m_pos > 0) {
        m_buffer.erase(0, m_pos);
        m_scanner.consumed(m_pos);
        m_erased += m_pos;
        m_pos = 0;
    }
    m_buffer.append(bytes);
    run(false);
}

void SheetStream::finish()
{
    run(true);
    if (m_out) flush();
}

void SheetStream::run(bool final)
{
    XmlToken t;
    for (;;) {
        switch (m_scanner.next(m_buffer, m_pos, final, t)) {
        case XmlScanner::Step::Token: token(t); break;
        case XmlScanner::Step::NeedMore:
        case XmlScanner::Step::End: return;
        case XmlScanner::Step::Error:
            // Worded as the package check words it, which the other engine's jobs show.
            throw XmlSyntaxError(m_scanner.fault(), m_scanner.refusedDoctype());
        }
    }
}

void SheetStream::token(const XmlToken& t)
{
    switch (m_phase) {
    case Phase::Head: {
        if (t.kind != XmlTokenKind::StartTag) {
            m_head.append(t.raw);
            return;
        }
        const std::size_t depth = m_scanner.depth() + (t.selfClosing ? 1 : 0);
        if (depth == 1) {
            m_rootTag.assign(t.raw);
            m_rootName.assign(t.name);
            // Some writers bind SpreadsheetML to a prefix (<x:worksheet xmlns:x=…>):
            // its elements are then read under that prefix.
            if (const std::size_t colon = m_rootName.find(':'); colon != std::string::npos) {
                const std::string prefix = m_rootName.substr(0, colon);
                XmlAttribute a;
                if (findXmlAttribute(t.raw, "xmlns:" + prefix, a) && xmlAttributeValue(a.rawValue) == ns::main) m_prefix = prefix + ":";
            }
        }
        if (depth == 2 && is(t.name, "sheetData")) {
            if (beforeSheetData) beforeSheetData(m_head);   // nothing pending yet: the head is not written by put()
            m_dataBegin = m_erased + std::uint64_t(t.raw.data() - m_buffer.data());
            m_dataEnd = m_dataBegin + t.raw.size();
            put(t.raw);
            m_phase = t.selfClosing ? Phase::Tail : Phase::Data;
            return;
        }
        m_head.append(t.raw);
        return;
    }
    case Phase::Data:
        if (t.kind == XmlTokenKind::EndTag && m_scanner.depth() == 1 && m_collect == Collect::None) {
            m_dataEnd = m_erased + std::uint64_t(t.raw.data() - m_buffer.data()) + t.raw.size();
            put(t.raw);
            m_phase = Phase::Tail;
            return;
        }
        cellToken(t);
        return;
    case Phase::Tail:
        m_tail.append(t.raw);
        return;
    }
}

void SheetStream::cellToken(const XmlToken& t)
{
    // Depths as the schema nests them: worksheet 1, sheetData 2, row 3, c 4,
    // v / f / is 5; anything elsewhere is copied untouched.
    const std::size_t depth = m_scanner.depth() + (t.kind == XmlTokenKind::StartTag && t.selfClosing ? 1 : 0);
    if (m_collect != Collect::None) {
        if (m_collectSpilled) m_collectRaw.append(t.raw);
        if (t.kind == XmlTokenKind::Text && depth == m_collectDepth) {
            if (m_readText) appendXmlText(t.raw, m_collectText);
        } else if (t.kind == XmlTokenKind::CData && depth == m_collectDepth) {
            if (m_readText) appendXmlCData(t.content(), m_collectText);
        } else if (t.kind == XmlTokenKind::EndTag && depth < m_collectDepth) {
            // Tokens follow one another in the buffer: unless a chunk ended
            // inside it, the element is there as written.
            const std::string_view raw = m_collectSpilled
                                             ? std::string_view(m_collectRaw)
                                             : std::string_view(m_buffer).substr(m_collectFrom, std::size_t(t.raw.data() + t.raw.size() - m_buffer.data()) - m_collectFrom);
            if (m_collect == Collect::Value) endValue(raw);
            else endFormula(raw);
        }
        return;
    }
    switch (t.kind) {
    case XmlTokenKind::StartTag: {
        // The name under the part's prefix, once: a start tag is compared with
        // several names.
        const std::string_view local = localName(t.name);
        auto is = [local](std::string_view name) { return sameName(local, name); };
        if (depth == 3) m_inRow = is("row") && !t.selfClosing;
        if (depth == 4 && m_inRow && is("c")) {
            startCell(t);
            return;
        }
        if (depth == 3 && is("row")) {
            const std::vector<int>* xf = m_rw->xf;
            XmlAttribute s;
            int v = 0;
            if (xf && findXmlAttribute(t.raw, "s", s) && attributeInt(s.rawValue, v, m_scratch)) {
                const int mapped = v >= 0 && v < int(xf->size()) ? (*xf)[std::size_t(v)] : 0;
                if (mapped != v) {
                    m_rw->changed = true;
                    m_edits.clear();
                    m_edits.push_back({s.valueBegin, s.valueBegin + s.rawValue.size(), std::to_string(mapped)});
                    if (m_out) applyEdits(t.raw, m_edits, flushed());
                    return;
                }
            }
            put(t.raw);
            return;
        }
        if (m_inCell && depth == 5 && (is("v") || is("f"))) {
            if (t.selfClosing) {
                if (is("v")) endEmptyValue();
                put(t.raw);
                return;
            }
            m_collect = is("v") ? Collect::Value : Collect::Formula;
            m_collectDepth = depth;
            m_collectFrom = std::size_t(t.raw.data() - m_buffer.data());
            m_collectStartSize = t.raw.size();
            m_collectSpilled = false;
            // A number's value is read only to be visited or moved as a date.
            m_readText = m_collect == Collect::Formula || m_visit || m_stringCell || (m_dateCell && m_rw->dateShift != 0);
            m_collectText.clear();
            return;
        }
        if (m_inCell && depth == 5 && is("is") && !t.selfClosing) m_inlineDepth = depth;
        else if (m_inlineDepth && depth == 6 && is("rPh") && !t.selfClosing) m_readingDepth = depth;
        else if (m_inlineDepth && !m_readingDepth && is("t") && (depth == 6 || (depth == 7 && m_inRun))) {
            m_runDepth = t.selfClosing ? 0 : depth;
            m_haveValue = true;
        } else if (m_inlineDepth && depth == 6 && is("r")) {
            m_inRun = !t.selfClosing;
        }
        put(t.raw);
        return;
    }
    case XmlTokenKind::EndTag:
        if (m_runDepth && depth < m_runDepth) m_runDepth = 0;
        if (m_readingDepth && depth < m_readingDepth) m_readingDepth = 0;
        if (m_inlineDepth && depth < 6) m_inRun = false;
        if (m_inlineDepth && depth < m_inlineDepth) m_inlineDepth = 0;
        if (m_inCell && depth == 3) {
            if (m_visit && m_haveValue) (*m_visit)(m_ref, m_type, m_value);
            m_inCell = false;
        }
        if (depth == 2) m_inRow = false;
        put(t.raw);
        return;
    case XmlTokenKind::Text:
        if (m_runDepth && depth == m_runDepth) appendXmlText(t.raw, m_value);
        put(t.raw);
        return;
    case XmlTokenKind::CData:
        if (m_runDepth && depth == m_runDepth) appendXmlCData(t.content(), m_value);
        put(t.raw);
        return;
    default:
        put(t.raw);
        return;
    }
}

void SheetStream::endEmptyValue()
{
    m_collectText.clear();
    m_value.clear();
    m_haveValue = true;
    if (m_stringCell) ++m_stringCells;
}

void SheetStream::startCell(const XmlToken& t)
{
    CellRewrite& rw = *m_rw;
    const std::vector<XmlAttribute>& attrs = m_scanner.attributes();
    const XmlAttribute* type = attributeNamed(attrs, "t");
    const XmlAttribute* style = attributeNamed(attrs, "s");
    if (type) attributeText(type->rawValue, m_type);
    else m_type.clear();
    if (m_visit) {
        const XmlAttribute* ref = attributeNamed(attrs, "r");
        if (ref) attributeText(ref->rawValue, m_ref);
        else m_ref.clear();
    }
    m_stringCell = m_type == "s";
    m_value.clear();
    m_haveValue = false;
    m_inlineDepth = m_runDepth = m_readingDepth = 0;
    m_inRun = false;
    m_inCell = !t.selfClosing;
    int styleIndex = 0;
    // Only a style or date rewrite needs the index (not the package check).
    const bool styleRead = style && (rw.xf || rw.dateXf) && attributeInt(style->rawValue, styleIndex, m_scratch);
    m_dateCell = false;
    if (rw.dateXf && (m_type.empty() || m_type == "n")) {
        const int s = !style ? 0 : styleRead ? styleIndex : -1;
        m_dateCell = s >= 0 && s < int(rw.dateXf->size()) && (*rw.dateXf)[std::size_t(s)];
    }
    std::vector<Edit>& edits = m_edits;
    edits.clear();
    if (rw.dropCellMetadata)
        for (std::string_view name : {std::string_view("cm"), std::string_view("vm")})
            if (const XmlAttribute* a = attributeNamed(attrs, name)) {
                std::size_t from = a->nameBegin;
                while (from > 0 && isSpace(t.raw[from - 1])) --from;
                edits.push_back({from, a->valueBegin + a->rawValue.size() + 1, {}});
            }
    // The style edit, if any: the bytes [styleBegin, styleEnd) of the tag become
    // styleText (a new s attribute is inserted before the tag's end).
    bool styleEdit = false;
    std::size_t styleBegin = 0, styleEnd = 0;
    char number[16];
    std::string_view styleText;
    std::string inserted;
    if (rw.xf) {
        if (!style && !rw.xf->empty() && (*rw.xf)[0] != 0) {
            // A cell without s has style 0 of its own book, which is not the
            // result's style 0.
            styleBegin = styleEnd = t.raw.size() - (t.selfClosing ? 2 : 1);
            inserted.append(" s=\"").append(digits((*rw.xf)[0], number)).append("\"");
            styleText = inserted;
            styleEdit = true;
        } else if (styleRead) {
            const int mapped = styleIndex >= 0 && styleIndex < int(rw.xf->size()) ? (*rw.xf)[std::size_t(styleIndex)] : 0;
            if (mapped != styleIndex) {
                styleBegin = style->valueBegin;
                styleEnd = style->valueBegin + style->rawValue.size();
                styleText = digits(mapped, number);
                styleEdit = true;
            }
        }
    }
    if (edits.empty() && !styleEdit) {
        put(t.raw);
        return;
    }
    rw.changed = true;
    if (!m_out) return;
    if (edits.empty()) {
        // The usual case, one index moved: written straight out.
        std::string& out = flushed();
        out.append(t.raw.substr(0, styleBegin));
        out.append(styleText);
        out.append(t.raw.substr(styleEnd));
        return;
    }
    if (styleEdit) edits.push_back({styleBegin, styleEnd, std::string(styleText)});
    applyEdits(t.raw, edits, flushed());
}

void SheetStream::endValue(std::string_view raw)
{
    CellRewrite& rw = *m_rw;
    m_collect = Collect::None;
    if (m_visit) m_value = m_collectText;
    m_haveValue = true;
    int index = 0;
    if (m_stringCell) {
        ++m_stringCells;
        if (parseInt(m_collectText, index) && index >= 0 && index < kMaxStringIndex) {
            if (std::size_t(index) >= m_used.size()) m_used.resize(std::size_t(index) + 1);
            m_used[std::size_t(index)] = true;
            if (rw.sst) {
                const int mapped = index < int(rw.sst->size()) && (*rw.sst)[std::size_t(index)] >= 0 ? (*rw.sst)[std::size_t(index)] : index;
                if (mapped != index) {
                    rw.changed = true;
                    char number[16];
                    if (m_out) writeValue(digits(mapped, number));
                    return;
                }
            }
        }
    } else if (m_dateCell && rw.dateShift != 0) {
        const std::string_view text = trimXmlSpace(m_collectText);
        double serial = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), serial);
        const double moved = serial + rw.dateShift;
        if (!text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size() && moved >= 0) {
            rw.changed = true;
            if (m_out) {
                char buffer[64];
                const auto w = std::to_chars(buffer, buffer + sizeof buffer, moved);
                writeValue(std::string_view(buffer, std::size_t(w.ptr - buffer)));
            }
            return;
        }
    }
    put(raw);
}

void SheetStream::writeValue(std::string_view text)
{
    std::string& out = flushed();
    out.append("<");
    out.append(m_prefix);
    out.append("v>");
    out.append(text);
    out.append("</");
    out.append(m_prefix);
    out.append("v>");
}

void SheetStream::endFormula(std::string_view raw)
{
    m_collect = Collect::None;
    std::optional<std::string> replaced;
    if (formulaSeen && !m_collectText.empty()) formulaSeen(m_collectText);
    if (m_rw->formula && !m_collectText.empty()) replaced = m_rw->formula(m_collectText);
    if (!replaced) {
        put(raw);
        return;
    }
    m_rw->changed = true;
    if (m_out) {
        std::string& out = flushed();
        out.append(raw.substr(0, m_collectStartSize));
        out.append(xmlEscape(*replaced));
        out.append("</");
        out.append(m_prefix);
        out.append("f>");
    }
}

void forEachCell(std::string_view sheetXml, const CellVisitor& visit)
{
    SheetStream stream(nullptr, nullptr, &visit);
    constexpr std::size_t kChunk = 1u << 20;
    for (std::size_t at = 0; at < sheetXml.size(); at += kChunk) stream.feed(sheetXml.substr(at, kChunk));
    stream.finish();
}

std::pair<long, int> parseCellRef(std::string_view ref)
{
    std::size_t i = 0;
    int col = 0;
    while (i < ref.size() && ref[i] == '$') ++i;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        col = col * 26 + ((ref[i] & ~0x20) - 'A' + 1);
        if (col > 16384) return {0, 0};
        ++i;
    }
    if (i < ref.size() && ref[i] == '$') ++i;
    long row = 0;
    const std::size_t digits = i;
    while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
        row = row * 10 + (ref[i] - '0');
        if (row > 1048576) return {0, 0};
        ++i;
    }
    if (i != ref.size() || digits == i) return {0, col};
    return {row, col};
}

} // namespace workbook::ooxml
