#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kiv {

// "--directory import <config.json> [--dry-run]": copies a host's rows into directory
// records, under the caller's own identity. `words` start with "import".
int run_directory_import(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace kiv
