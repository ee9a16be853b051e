// The records the administrator window edits in directory mode: a model, no controls. It
// binds to the directory as the window's own Windows user (never through the service, which
// only reads), lists the records a page at a time and writes each change as one record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json.h"
#include "kiv/directory_client.h"
#include "kiv/directory_enrolment.h"
#include "kiv/fleet_import.h"

namespace kiv {

// A listing holds this many records at most: nothing loads the whole directory at once.
inline constexpr unsigned kDirectoryPageSize = 1000;

// What the window's title says it edits: "This computer", or "Directory: <container>".
std::wstring store_label(bool directory_mode, const std::wstring& container);

// One user's record as the window shows it.
struct DirectoryEntry {
    std::string sid;
    std::wstring login;         // DOMAIN\name; the SID when the account is gone
    std::wstring display_name;  // empty when the directory has none
    // user_id, group_id, bot_token, totp_secret, verified: the row the record stands for.
    Json row = Json::object();
    bool revoked = false;
    std::string enrolled_by;
    long long enrolled_at = 0;
    std::string problem;              // why the record cannot decide (damaged, another account's); empty when usable
    std::vector<std::string> stored;  // msDS-Settings as read: a change replaces exactly this
};

class DirectoryEditor {
public:
    // Binds as the caller and checks it may enrol; null with a sentence in `error` when not
    // (see DirectoryEnrolment::open).
    static std::unique_ptr<DirectoryEditor> open(const DirectoryServerChoice& server, const std::wstring& container,
                                                 std::string& error);

    std::wstring label() const { return store_label(true, enrolment_->container()); }
    const std::wstring& caller() const { return enrolment_->caller(); }

    // The first page of records, then each next one; `has_more` tells whether there is one.
    bool first_page(std::vector<DirectoryEntry>& page, std::string& error);
    bool next_page(std::vector<DirectoryEntry>& page, std::string& error);
    bool has_more() const { return !cookie_.empty(); }

    // How many records there are and how many of them are verified (the users a record
    // actually protects), counted a page at a time: the listing's own pages are left alone.
    struct Counts {
        std::size_t records = 0;
        std::size_t verified = 0;
    };
    bool count(Counts& counts, std::string& error);

    // A domain account typed by the administrator, as the directory knows it.
    bool find_user(const std::wstring& typed, DirectoryAccount& account, std::string& error);
    // The record of `account` as stored now (with its problem, as a listing gives it); true
    // with `exists` false when the account has none.
    bool entry_of(const DirectoryAccount& account, DirectoryEntry& entry, bool& exists, std::string& error);
    // A new record for `account` with the targets and key of `row`, unverified.
    bool add(const DirectoryAccount& account, const Json& row, DirectoryEntry& added, std::string& error);
    // The record's targets and key become those of `row`, and revoked `revoked`. Any change of
    // target, key or token makes the record unverified.
    bool edit(DirectoryEntry& entry, const Json& row, bool revoked, std::string& error);
    bool remove(const DirectoryEntry& entry, std::string& error);
    // After the service reported a code checked for the targets and key of `tested`: the
    // record becomes verified, unless it no longer holds what was tested.
    bool mark_verified(DirectoryEntry& entry, const Json& tested, std::string& error);

    // The rows of this host's own configuration document into records, as --directory import
    // does; true when every row was handled (left-out rows included).
    bool import_host_rows(const Json& config, bool dry_run, ImportReport& report);

    // The fleet's default Telegram target (CN=Settings): bot_token, user_id, group_id.
    bool fleet_defaults(Json& defaults, std::string& error);
    bool set_fleet_defaults(const Json& defaults, std::string& error);

private:
    explicit DirectoryEditor(std::unique_ptr<DirectoryEnrolment> enrolment) : enrolment_(std::move(enrolment)) {}
    bool page(std::vector<DirectoryEntry>& page, std::string& error);
    bool write(DirectoryEntry& entry, const Json& row, bool revoked, bool new_enrolment, std::string& error);

    std::unique_ptr<DirectoryEnrolment> enrolment_;
    std::string cookie_;
    bool started_ = false;
};

}  // namespace kiv
