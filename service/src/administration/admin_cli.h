#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kiv {

// Command-line administration of the configuration file ("--admin ...").
// args are the words after "--admin".
int run_admin(const std::vector<std::string>& args);

// Same, with the streams injected so the command line can be driven from tests.
int run_admin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kiv
