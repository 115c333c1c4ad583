// What one pass over a large sheet costs, stage by stage, on one thread: inflating
// it, the tokenizer alone, the check's pass (cells visited, nothing written), the
// scan the package check keeps (that pass and the sheet's outline) and a
// rewrite of every style and string index. Figures, never pass/fail.
//
//   sheet_passes BOOK.xlsx [PART] [ROUNDS]
//
// PART defaults to xl/worksheets/sheet1.xml, ROUNDS to 3; the median of the rounds
// is printed for each stage, in seconds and MB of XML a second.

#include "workbook/ooxml/package_check.h"
#include "workbook/ooxml/sheet_stream.h"
#include "workbook/ooxml/xml_scanner.h"
#include "workbook/ooxml/zip_package.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace workbook::ooxml;

namespace {

double seconds(const std::function<void()>& pass)
{
    const auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: sheet_passes BOOK.xlsx [PART] [ROUNDS]\n");
        return 2;
    }
    try {
        const ZipPackage zip(argv[1]);
        const std::string part = argc > 2 ? argv[2] : "xl/worksheets/sheet1.xml";
        const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
        const ZipEntry* entry = zip.find(part);
        if (!entry) {
            std::fprintf(stderr, "%s: no part %s\n", argv[1], part.c_str());
            return 2;
        }
        // Every index moved, so that every cell is rewritten.
        std::vector<int> xf(1 << 16), sst(1 << 22);
        for (std::size_t i = 0; i < xf.size(); ++i) xf[i] = int(i) + 1;
        for (std::size_t i = 0; i < sst.size(); ++i) sst[i] = int(i) + 1;

        struct Stage {
            const char* name;
            std::function<void()> pass;
            std::vector<double> times;
        };
        std::vector<Stage> stages;
        stages.push_back({"inflate", [&] { zip.readChunks(*entry, [](std::string_view) {}); }, {}});
        stages.push_back({"tokenizer", [&] {
                              XmlScanner scanner;
                              std::string buffer;
                              XmlToken token;
                              zip.readChunks(*entry, [&](std::string_view chunk) {
                                  buffer.append(chunk);
                                  std::size_t pos = 0;
                                  while (scanner.next(buffer, pos, false, token) == XmlScanner::Step::Token) {}
                                  buffer.erase(0, pos);
                                  scanner.consumed(pos);
                              });
                          }, {}});
        stages.push_back({"check", [&] {
                              SheetStream stream(nullptr, nullptr);
                              zip.readChunks(*entry, [&](std::string_view chunk) { stream.feed(chunk); });
                              stream.finish();
                          }, {}});
        // As the package check runs it: what it keeps for the copies' analysis too.
        stages.push_back({"scan", [&] {
                              SheetStream stream(nullptr, nullptr);
                              SheetScanner scanner;
                              scanner.watch(stream);
                              zip.readChunks(*entry, [&](std::string_view chunk) { stream.feed(chunk); });
                              stream.finish();
                              (void)scanner.scanOf(stream);
                          }, {}});
        stages.push_back({"rewrite", [&] {
                              CellRewrite rw;
                              rw.xf = &xf;
                              rw.sst = &sst;
                              rw.formula = [](std::string_view) { return std::optional<std::string>{}; };
                              std::string out;
                              SheetStream stream(&rw, &out);
                              zip.readChunks(*entry, [&](std::string_view chunk) {
                                  stream.feed(chunk);
                                  if (out.size() >= (1u << 20)) out.clear();
                              });
                              stream.finish();
                          }, {}});
        for (int r = 0; r < rounds; ++r)
            for (Stage& s : stages) s.times.push_back(seconds(s.pass));
        const double mb = double(entry->size) / 1e6;
        std::printf("%s %s: %.1f MB of XML, median of %d\n", argv[1], part.c_str(), mb, rounds);
        for (const Stage& s : stages) {
            const double t = median(s.times);
            std::printf("  %-10s %7.3f s %7.0f MB/s\n", s.name, t, mb / t);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
