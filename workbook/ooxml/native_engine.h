#pragma once
// The native engine: copies sheets between OOXML packages at the part level.

#include "../object_model.h"

#include <filesystem>
#include <memory>
#include <string>

namespace workbook::ooxml {

enum class PackageKind { Transitional, Strict, NotSpreadsheet };

struct PackageProbe {
    PackageKind kind = PackageKind::NotSpreadsheet;
    std::string why;   // for NotSpreadsheet: what is missing or broken
};

// Looks inside a zip for its workbook part and the namespace it is written in.
PackageProbe probePackage(const std::filesystem::path& zipFile);

std::unique_ptr<Application> startNativeApplication();

} // namespace workbook::ooxml
