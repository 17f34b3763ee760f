#pragma once
// The benchmarks' layouts, read from the repository the benchmarks were built from.

#include <filesystem>
#include <string>

#include "server/read_file.h"

/// The content of `relative` (a path from the repository's root); empty when it cannot be read.
inline std::string readLayout(const char* relative) {
    const auto path = std::filesystem::path(__FILE__).parent_path() / ".." / relative;
    std::string content;
    if (!server::readWholeFile(path.string(), content).empty()) content.clear();
    return content;
}
