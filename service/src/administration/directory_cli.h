#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kiv {

// Directory mode's command line ("--directory ..."); args are the words after "--directory".
int run_directory(const std::vector<std::string>& args);
int run_directory(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kiv
