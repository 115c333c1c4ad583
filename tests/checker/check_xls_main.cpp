// brinvale-check-xls FILE...: prints each structural fault of each .xls as a line
// (and, after "note:", what could not be checked); exit 0 when all are clean, 1 with
// findings, 2 when one cannot be read.
#include "biff_checker.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: brinvale-check-xls FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const checker::XlsCheckResult r = checker::checkXls(argv[i]);
        if (!r.readable) {
            std::printf("%s: unreadable: %s\n", argv[i], r.error.c_str());
            status = 2;
            continue;
        }
        for (const std::string& f : r.findings) std::printf("%s: %s\n", argv[i], f.c_str());
        for (const std::string& n : r.notes) std::printf("%s: note: %s\n", argv[i], n.c_str());
        if (!r.findings.empty() && status == 0) status = 1;
    }
    return status;
}
