#pragma once
// Fuzz inputs that stand for a whole package as readable text, so that mutations
// change the XML of the parts rather than deflate streams and checksums:
//
//   name1\n<bytes of part 1>\n@@ name2\n<bytes of part 2>…
//
// toPackage() zips them with good checksums.

#include "support/package_builder.h"

#include <string>
#include <string_view>

namespace fuzz {

inline constexpr std::string_view kPartSeparator = "\n@@ ";

inline testsupport::PackageBuilder toPackage(std::string_view input)
{
    testsupport::PackageBuilder builder;
    std::size_t at = 0;
    while (at <= input.size()) {
        const std::size_t end = std::min(input.find(kPartSeparator, at), input.size());
        const std::string_view part = input.substr(at, end - at);
        const std::size_t newline = std::min(part.find('\n'), part.size());
        const std::string name(part.substr(0, newline));
        const std::string data(newline < part.size() ? part.substr(newline + 1) : std::string_view());
        if (!name.empty()) builder.addEntry({name, data, (name.size() + data.size()) % 2 == 0, std::nullopt});
        at = end + kPartSeparator.size();
    }
    return builder;
}

inline std::string fromPackage(const testsupport::PackageBuilder& builder)
{
    std::string out;
    for (const auto& entry : builder.entries()) {
        if (!out.empty()) out += kPartSeparator;
        out += entry.name + "\n" + entry.data;
    }
    return out;
}

} // namespace fuzz
