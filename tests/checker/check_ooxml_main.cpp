// brinvale-check-ooxml FILE...: prints each structural fault of each package as a
// line; exit 0 when all are clean, 1 with findings, 2 when one cannot be read.
#include "ooxml_checker.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: brinvale-check-ooxml FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const checker::CheckResult r = checker::checkOoxml(argv[i]);
        if (!r.readable) {
            std::printf("%s: unreadable: %s\n", argv[i], r.error.c_str());
            status = 2;
            continue;
        }
        for (const std::string& f : r.findings) std::printf("%s: %s\n", argv[i], f.c_str());
        if (!r.findings.empty() && status == 0) status = 1;
    }
    return status;
}
