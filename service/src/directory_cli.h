#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kiv {

// "--directory <command> ...": working on the directory's records from a console, under the
// caller's own identity. `args` are the words after "--directory".
int run_directory(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kiv
