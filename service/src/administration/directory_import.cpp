// "--directory import": a host's file into directory records, from a console (the work
// itself is kiv/fleet_import.h's, which the administrator window shares).
#include "directory_import.h"

#include <ostream>
#include <string>
#include <vector>

#include "kiv/directory_record.h"
#include "kiv/config_document.h"
#include "kiv/config_read.h"
#include "kiv/directory_enrolment.h"
#include "kiv/fleet_import.h"
#include "kiv/machine_policy.h"
#include "kiv/text.h"

namespace kiv {

namespace {

// Import talks to the directory from a console, not at a sign-in: a slow controller may take
// its time, within reason.
constexpr unsigned kImportWaitMs = 20000;

enum ImportExit : int { kImportOk = 0, kImportFailed = 1, kImportUsage = 2 };

// This host's directory switches: the local configuration under Group Policy, as the
// service reads them.
DirectorySettings host_directory_settings() {
    Json document = load_config().config;
    if (!document.is_object()) document = Json::object();
    apply_machine_policy(document, read_machine_policy());
    return directory_settings(document);
}

}  // namespace

int run_directory_import(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    if (words.size() < 2 || words.size() > 3 || (words.size() == 3 && words[2] != "--dry-run")) {
        err << "usage: --directory import <config.json> [--dry-run]\n";
        return kImportUsage;
    }
    const bool dry_run = words.size() == 3;
    const LoadedConfig source = load_config_file(utf8_to_wide(words[1]));
    if (source.state != ConfigState::ok) {
        err << "cannot read " << words[1] << ": "
            << (source.state == ConfigState::missing ? std::string("no such file") : source.error) << '\n';
        return kImportFailed;
    }
    const Json& config = source.config;

    const DirectorySettings settings = host_directory_settings();
    std::string error;
    // Writes go to the PDC emulator, as the tools' do and the sign-ins' step writes.
    std::unique_ptr<DirectoryEnrolment> directory =
        DirectoryEnrolment::open(DirectoryServerChoice{utf8_to_wide(settings.server), DcRole::pdc},
                                 utf8_to_wide(settings.container), kImportWaitMs, error);
    if (!directory) {
        err << error << '\n';
        return kImportFailed;
    }
    out << (dry_run ? "dry run, nothing is written: " : "") << "directory " << wide_to_utf8(directory->container())
        << " on " << wide_to_utf8(directory->server()) << ", as " << wide_to_utf8(directory->caller()) << '\n';

    const ImportReport report = import_rows(*directory, config, dry_run);
    for (const ImportReport::Line& line : report.lines) (line.error ? err : out) << line.text << '\n';
    if (report.stopped) return kImportFailed;
    out << report.summary(dry_run) << '\n';
    return report.failed == 0 ? kImportOk : kImportFailed;
}

}  // namespace kiv
