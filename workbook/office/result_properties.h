#pragma once
// The office writes its own name and version into a .xlsx it stores; a result of
// this program names this program instead.

#include <filesystem>

namespace workbook::office {

// Sets docProps/app.xml's <Application> of the package at path to this program
// and drops <AppVersion>, in place. Returns why it could not (empty when done,
// or when the package has no app.xml); the result is then still a whole package.
std::string nameThisApplication(const std::filesystem::path& path);

} // namespace workbook::office
