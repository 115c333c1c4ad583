#pragma once
// The office engine: a private headless LibreOffice Calc per job, driven over UNO.

#include "../object_model.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace workbook::office {

inline constexpr const char* kOfficePackage = "libreoffice-calc-nogui";

struct OfficeOptions {
    std::filesystem::path sofficeBin = "/usr/lib/libreoffice/program/soffice.bin";
    std::chrono::milliseconds startTimeout{60000};
    // Each load, copy, relink and store. A step only a hung office outlasts: the
    // relinking of a merge of 50 sheets of 5,000 formula rows takes over a minute.
    std::chrono::milliseconds stepTimeout{300000};
    // The warm profile every instance starts from a copy of; empty: the user's
    // cache folder ($XDG_CACHE_HOME or ~/.cache, brinvale/office-profile).
    std::filesystem::path profileTemplate;
    // Where each instance's private profile copy is made; empty: the temp folder.
    std::filesystem::path scratchDir;
};

// Starts a private instance and connects to it. Throws Error{EngineMissing}
// (naming the Debian package to install) when LibreOffice or the engine's module is
// not there, Error{EngineTimeout} when it does not answer within startTimeout,
// Error{EngineFailed} when it dies while starting. No process is left behind on
// any of these.
std::unique_ptr<Application> startOfficeApplication(const OfficeOptions& options = {});

} // namespace workbook::office
