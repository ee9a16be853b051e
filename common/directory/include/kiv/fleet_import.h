// Moving a host's enrolment into the directory: the rows of a configuration document become
// records, under the caller's own identity. The command line's import and the administrator
// window (for the host's own file) both go through here. Every row is checked against the
// directory before anything is written; a record already in the directory is never replaced
// (the directory is the fleet's, a host's file may be older), so a second run writes nothing.
#pragma once

#include <string>
#include <vector>

#include "json.h"
#include "kiv/directory_enrolment.h"

namespace kiv {

struct ImportReport {
    struct Line {
        std::string text;    // "added     KIVTEST\alice (alice), verified", "left out  .\admin: ..."
        bool error = false;  // a failure rather than an outcome
    };
    std::vector<Line> lines;
    int added = 0;  // or, on a dry run, would be added
    int unchanged = 0;
    int kept = 0;
    int left_out = 0;
    int failed = 0;
    bool stopped = false;  // the directory refused or went away: the rest was not tried

    // "added 3, unchanged 0, kept as enrolled 0, left out 1, failed 0"
    std::string summary(bool dry_run) const;
};

// Copies the per_user rows of `config` (a host's configuration document) into records. A row
// keeps "verified" only where its record reaches exactly the target and key the host used.
// With `dry_run`, nothing is written and the report says what would be.
ImportReport import_rows(DirectoryEnrolment& directory, const Json& config, bool dry_run);

}  // namespace kiv
