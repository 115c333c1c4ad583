#pragma once
// The styles part of a result: the first source's styles taken as they are, each
// further source's merged in by content (number formats by code, fonts, fills and
// borders by their XML, xfs by their remapped content, cell styles by name, dxfs by
// XML), giving per source the maps its sheets are rewritten with.

#include <pugixml.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace workbook::ooxml {

struct StyleMap {
    std::vector<int> xf;     // cellXfs index -> result index
    std::vector<int> dxf;
    std::vector<int> font;
    std::map<int, int> numFmt;   // numFmtId -> result id, where they differ
    bool identity = true;
    std::string normalFont;  // "Calibri 11": the font column widths are measured in
    std::string normalFontName;
    double normalFontSize = 0;
    int mapXf(int i) const { return i >= 0 && i < int(xf.size()) ? xf[std::size_t(i)] : 0; }
    int mapDxf(int i) const { return i >= 0 && i < int(dxf.size()) ? dxf[std::size_t(i)] : i; }
    int mapFont(int i) const { return i >= 0 && i < int(font.size()) ? font[std::size_t(i)] : 0; }
    int mapNumFmt(int id) const
    {
        const auto it = numFmt.find(id);
        return it == numFmt.end() ? id : it->second;
    }
};

class StyleMerger {
public:
    StyleMerger();   // the styles of a blank workbook
    // True until a source's styles were adopted or merged.
    bool pristine() const { return m_pristine; }
    // Takes stylesXml wholesale (identity map); only while pristine.
    StyleMap adopt(const std::string& stylesXml, const std::filesystem::path& file);
    // Merges stylesXml into the result's styles.
    // themeColors, when not empty, are the source's 12 theme colours (ARGB, in
    // theme-index order) and its theme differs from the result's: theme colours
    // of its styles become those rgb values and scheme fonts their named font.
    StyleMap merge(const std::string& stylesXml, const std::filesystem::path& file,
                   const std::vector<std::string>& themeColors = {});
    // True when the result's styles are exactly the adopted text.
    bool unchangedSinceAdoption() const { return !m_pristine && !m_changed; }
    // The new ids of the adopted book's own formats numbered below 164, once a
    // second book was merged (its parts that name formats by id, pivot tables, are
    // rewritten with them); empty before.
    const std::map<int, int>& adoptedNumFmtMoves() const { return m_adoptedMoves; }
    std::string xml() const;

private:
    void index();
    pugi::xml_node section(const char* name);

    pugi::xml_document m_doc;
    bool m_pristine = true;
    bool m_changed = false;
    bool m_indexed = false;
    std::vector<std::string> m_palette;                  // indexed colours of the result
    std::map<std::string, int> m_numFmtByCode;
    std::map<int, int> m_adoptedMoves;
    int m_nextNumFmt = 164;
    std::unordered_map<std::string, int> m_fonts, m_fills, m_borders, m_styleXfs, m_cellXfs, m_dxfs;
    std::map<std::string, int> m_cellStyleNames;
};

// The colours of a theme part in theme-index order (lt1, dk1, lt2, dk2, accent1…6,
// hlink, folHlink) as ARGB; empty when it has none.
std::vector<std::string> themeColors(const std::string& themeXml);
// The colour scheme and font scheme of a theme, for comparing two themes.
std::string themeSchemes(const std::string& themeXml);
// "FF4F81BD" with tint -0.25 -> "FF376092" (tint applied in HLS).
std::string applyTint(const std::string& argb, double tint);
// Per cellXfs index of stylesXml: whether its number format shows a date (not a
// time of day, not a duration).
std::vector<bool> dateStyles(const std::string& stylesXml);
bool isDateFormat(int numFmtId, std::string_view code);
// The styles part of a new, blank workbook.
std::string blankStylesXml();
// The 64 colours of the default palette, as ARGB.
const std::vector<std::string>& defaultPalette();

} // namespace workbook::ooxml
