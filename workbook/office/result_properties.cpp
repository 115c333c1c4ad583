#include "result_properties.h"

#include "brinvale_version.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace workbook::office {

namespace {

constexpr const char* kAppPart = "docProps/app.xml";

// Removes <tag>…</tag> (or <tag/>) from xml; replaces its content by text when
// text is given.
void rewriteElement(std::string& xml, const std::string& tag, const char* text)
{
    const std::string open = "<" + tag, close = "</" + tag + ">";
    std::size_t at = xml.find(open + ">");
    std::size_t end;
    if (at != std::string::npos) {
        end = xml.find(close, at);
        if (end == std::string::npos) return;
        end += close.size();
    } else {
        at = xml.find(open + "/>");
        if (at == std::string::npos) return;
        end = at + open.size() + 2;
    }
    xml.replace(at, end - at, text ? open + ">" + text + close : std::string());
}

} // namespace

std::string nameThisApplication(const std::filesystem::path& path)
{
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), 0, &error);
    if (!zip) return "the result could not be opened as a zip";
    const zip_int64_t index = zip_name_locate(zip, kAppPart, 0);
    if (index < 0) {
        zip_discard(zip);
        return {};
    }
    zip_stat_t stat;
    zip_file_t* file = nullptr;
    std::string xml;
    if (zip_stat_index(zip, zip_uint64_t(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) && stat.size < (1u << 20)
        && (file = zip_fopen_index(zip, zip_uint64_t(index), 0))) {
        xml.resize(stat.size);
        const zip_int64_t got = zip_fread(file, xml.data(), stat.size);
        zip_fclose(file);
        if (got != zip_int64_t(stat.size)) xml.clear();
    }
    if (xml.empty()) {
        zip_discard(zip);
        return "docProps/app.xml could not be read";
    }
    if (xml.find("<Application") == std::string::npos) {
        // Before the closing tag of the root, where the office writes it.
        const std::size_t root = xml.rfind("</Properties>");
        if (root != std::string::npos) xml.insert(root, "<Application/>");
    }
    rewriteElement(xml, "Application", BRINVALE_APPLICATION);
    rewriteElement(xml, "AppVersion", nullptr);
    // libzip frees the copy once it has written it.
    void* copy = std::malloc(xml.size());
    if (!copy) {
        zip_discard(zip);
        return "out of memory";
    }
    std::memcpy(copy, xml.data(), xml.size());
    zip_source_t* source = zip_source_buffer(zip, copy, xml.size(), 1);
    if (!source || zip_file_replace(zip, zip_uint64_t(index), source, ZIP_FL_ENC_UTF_8) < 0) {
        if (source) zip_source_free(source);
        else std::free(copy);
        zip_discard(zip);
        return "docProps/app.xml could not be replaced";
    }
    if (zip_close(zip) < 0) {
        const std::string why = zip_strerror(zip);
        zip_discard(zip);
        return why;
    }
    return {};
}

} // namespace workbook::office
