/*
 * Picks a directory command from a table by its first word and passes its exit code back; a new
 * command needs a row there and its lines in the usage text.
 */
#include "directory_cli.h"

#include <ostream>

#include "directory_import.h"

namespace kiv {

namespace {

struct DirectoryCommand {
    const char* name;
    int (*run)(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
};

constexpr DirectoryCommand kDirectoryCommands[] = {
    {"import", run_directory_import},
};

constexpr const char* kDirectoryUsage =
    "KIV-RDP directory mode\n"
    "  --directory import <config.json> [--dry-run]\n"
    "      copies a host's users into directory records (resolving each login to its SID); local\n"
    "      accounts and logins that do not resolve are listed and left out; a record already in the\n"
    "      directory is left as it is\n";

}  // namespace

int run_directory(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!args.empty()) {
        for (const DirectoryCommand& command : kDirectoryCommands) {
            // The command's own name stays in args, so the import finds its file path at words[1].
            if (args.front() == command.name) return command.run(args, out, err);
        }
    }
    // Reached with no words at all or with an unknown command.
    out << kDirectoryUsage;
    return 2;
}

}  // namespace kiv
