#pragma once
// The office engine: a private headless LibreOffice Calc per job, driven over UNO.

#include "../object_model.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace workbook::office {

struct OfficeOptions {
    std::filesystem::path sofficeBin = "/usr/lib/libreoffice/program/soffice.bin";
    std::chrono::milliseconds startTimeout{60000};
    std::chrono::milliseconds stepTimeout{60000};   // each load, copy, store
};

// Throws Error{EngineMissing} (naming the Debian package to install) when
// LibreOffice is not there.
std::unique_ptr<Application> startOfficeApplication(const OfficeOptions& options = {});

} // namespace workbook::office
