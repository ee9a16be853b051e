// Enrolling users in the directory, under the caller's own Windows identity: the command
// line's import and the administrator window's directory store both write through here, so
// the directory itself records who enrolled whom. The service never writes records; it reads
// them as the computer account and only spends authenticator steps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kiv/directory_client.h"

namespace kiv {

// The groups the container's access list names: members of the first enrol users, members of
// the second (the RDP hosts' computer accounts) read the records.
inline constexpr wchar_t kEnrolmentGroupName[] = L"KivRdp Enrolment";
inline constexpr wchar_t kServersGroupName[] = L"KivRdp Servers";

// A domain user as the directory knows it.
struct DirectoryAccount {
    std::wstring login;         // DOMAIN\name: the domain's NetBIOS name and the sAMAccountName
    std::wstring display_name;  // empty when the directory has none
    std::string sid;            // "S-1-5-21-..."
    std::wstring dn;            // the user object, which the record's reference names
};

enum class AccountFinding {
    found,
    local_account,  // this computer's own account: it keeps its row in the local file
    other_domain,   // a domain other than the directory's own
    not_found,      // no user of that name (or SID) in the directory
    failed,         // the directory did not answer the search
};

// A record as stored, for comparing and editing: every value of each attribute.
struct StoredRecord {
    std::vector<std::string> settings;  // msDS-Settings
    std::vector<std::string> steps;     // msDS-Integer
    std::wstring reference;             // msDS-ObjectReference
};

class DirectoryEnrolment {
public:
    // Binds as the caller (Negotiate, signing and sealing), finds the container (`container`
    // empty: CN=KivRdp,CN=Program Data under the domain) and checks that the caller may
    // enrol in it. Null with a sentence for the administrator in `error` when not: the
    // directory away, a session without network credentials of its own, a caller outside
    // kEnrolmentGroupName, a container not prepared.
    static std::unique_ptr<DirectoryEnrolment> open(const DirectoryServerChoice& server, const std::wstring& container,
                                                    unsigned timeout_ms, std::string& error);

    const std::wstring& container() const { return container_; }
    const std::wstring& caller() const { return caller_; }  // DOMAIN\name, as the directory took the bind
    const std::wstring& domain() const { return domain_; }  // the domain's NetBIOS name
    const std::wstring& server() const { return connection_->server(); }
    DirectoryConnection& connection() { return *connection_; }

    // The user a login names: DOMAIN\name, name, name@upn-suffix or a SID. `error` says why
    // when it is not `found`.
    AccountFinding find_account(const std::wstring& typed, DirectoryAccount& account, std::string& error);

    std::wstring record_dn(const std::string& sid) const;
    std::wstring fleet_settings_dn() const;

    // `exists` false (and ok) when there is no such record.
    DirectoryOutcome read_record(const std::wstring& dn, StoredRecord& record, bool& exists);
    // A new record for `account` (CN=<SID>), its reference to the user object and an access
    // list of its own: the class's default would let every authenticated user read it.
    DirectoryOutcome create_record(const std::wstring& dn, const std::wstring& reference,
                                   const std::string& settings_text);
    // msDS-Settings goes from `expected` (every value read) to `settings_text` in one modify:
    // if another administrator changed it since, nothing is written and the answer is conflict.
    DirectoryOutcome update_record(const std::wstring& dn, const std::vector<std::string>& expected,
                                   const std::string& settings_text);
    DirectoryOutcome delete_record(const std::wstring& dn);

    // A sentence for a write the directory refused or could not take.
    std::string sentence(const DirectoryOutcome& outcome) const;

private:
    DirectoryEnrolment() = default;
    std::unique_ptr<DirectoryConnection> connection_;
    std::wstring container_;
    std::wstring naming_context_;
    std::wstring caller_;
    std::wstring domain_;
    std::wstring dns_domain_;
    std::string record_descriptor_;  // owner, group and DACL of a new record, as bytes
};

}  // namespace kiv
