#include "kiv/directory_enrolment.h"

#include <windows.h>
#include <sddl.h>
#include <winldap.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "kiv/account_lookup.h"
#include "kiv/directory_cache.h"
#include "kiv/text.h"

namespace kiv {

namespace {

constexpr wchar_t kRecordClassName[] = L"msDS-App-Configuration";

std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::string narrow(const std::wstring& text) { return wide_to_utf8(text); }

// Rights on directory objects (the ADS_RIGHT_* values).
constexpr DWORD kListChildren = 0x4;
constexpr DWORD kReadProperty = 0x10;
constexpr DWORD kWriteProperty = 0x20;
constexpr DWORD kListObject = 0x80;
constexpr DWORD kFullControl = 0xF01FF;
constexpr DWORD kRead = kReadProperty | kListChildren | kListObject | READ_CONTROL;

struct SidBytes {
    PSID sid = nullptr;
    explicit SidBytes(const std::wstring& text) { ::ConvertStringSidToSidW(text.c_str(), &sid); }
    ~SidBytes() {
        if (sid != nullptr) ::LocalFree(sid);
    }
    SidBytes(const SidBytes&) = delete;
    SidBytes& operator=(const SidBytes&) = delete;
};

// An entry allowing `mask` on one attribute only. Laid out by hand and added with AddAce:
// Wine has no AddAccessAllowedObjectAce.
bool add_object_ace(PACL acl, DWORD mask, const GUID& attribute, PSID sid) {
    const DWORD sid_size = ::GetLengthSid(sid);
    const DWORD size = offsetof(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType) + sid_size;
    std::vector<unsigned char> bytes(size);
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(bytes.data());
    ace->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    ace->Header.AceFlags = 0;
    ace->Header.AceSize = static_cast<WORD>(size);
    ace->Mask = mask;
    ace->Flags = ACE_OBJECT_TYPE_PRESENT;
    ace->ObjectType = attribute;
    // Without an inherited object type the SID takes that member's place.
    std::memcpy(&ace->InheritedObjectType, sid, sid_size);
    return ::AddAce(acl, ACL_REVISION_DS, MAXDWORD, bytes.data(), size) != FALSE;
}

// Owner, group and a protected DACL of explicit entries only, as self-relative bytes: built
// with the ACL calls rather than from SDDL, as Wine's SDDL parser knows no object entries.
std::string record_descriptor(const std::wstring& admins_text, const std::wstring& servers_text,
                              const std::wstring& enrolment_text, const std::string& integer_guid) {
    SidBytes admins(admins_text), servers(servers_text), enrolment(enrolment_text), system(L"S-1-5-18");
    if (!admins.sid || !servers.sid || !enrolment.sid || !system.sid || integer_guid.size() != sizeof(GUID)) {
        return {};
    }
    GUID integer{};
    std::memcpy(&integer, integer_guid.data(), sizeof integer);
    std::vector<unsigned char> acl_bytes(1024);
    PACL acl = reinterpret_cast<PACL>(acl_bytes.data());
    const bool built = ::InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION_DS) &&
                       ::AddAccessAllowedAceEx(acl, ACL_REVISION_DS, 0, kFullControl, admins.sid) &&
                       ::AddAccessAllowedAceEx(acl, ACL_REVISION_DS, 0, kFullControl, system.sid) &&
                       ::AddAccessAllowedAceEx(acl, ACL_REVISION_DS, 0, kRead, servers.sid) &&
                       add_object_ace(acl, kWriteProperty, integer, servers.sid) &&
                       ::AddAccessAllowedAceEx(acl, ACL_REVISION_DS, 0, kRead | kWriteProperty | DELETE, enrolment.sid);
    SECURITY_DESCRIPTOR absolute{};
    if (!built || !::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&absolute, admins.sid, FALSE) ||
        !::SetSecurityDescriptorGroup(&absolute, admins.sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return {};
    }
    DWORD size = 0;
    ::MakeSelfRelativeSD(&absolute, nullptr, &size);
    std::string bytes(size, '\0');
    if (size == 0 || !::MakeSelfRelativeSD(&absolute, bytes.data(), &size)) return {};
    return bytes;
}

std::wstring trimmed(const std::wstring& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::iswspace(text[begin])) ++begin;
    while (end > begin && std::iswspace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The SID of the group `name` in the domain; empty when there is none.
std::string group_sid(DirectoryConnection& connection, const std::wstring& context, const std::wstring& name) {
    std::wstring dn;
    DirectoryObject group;
    const DirectoryOutcome found =
        connection.find_one(context, L"(&(objectClass=group)(sAMAccountName=" + directory_filter_value(name) + L"))",
                            {L"objectSid"}, dn, group);
    if (!found.ok() || group.binary["objectsid"].empty()) return {};
    return sid_text_from_binary(group.binary["objectsid"].front());
}

}  // namespace

std::wstring directory_filter_value(const std::wstring& text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'*' || c == L'(' || c == L')' || c == L'\\' || c == 0) {
            wchar_t hex[4];
            std::swprintf(hex, 4, L"\\%02x", static_cast<unsigned>(c));
            escaped += hex;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::unique_ptr<DirectoryEnrolment> DirectoryEnrolment::open(const DirectoryServerChoice& server,
                                                             const std::wstring& container, unsigned timeout_ms,
                                                             std::string& error) {
    DirectoryOutcome outcome;
    std::unique_ptr<DirectoryEnrolment> self(new DirectoryEnrolment());
    self->connection_ = DirectoryConnection::open(server, timeout_ms, outcome);
    if (!self->connection_) {
        error = "The directory could not be reached or refused this session's sign-in (" + outcome.text() +
                "). Check that this computer is in the domain and a domain controller answers.";
        return nullptr;
    }
    DirectoryConnection& connection = *self->connection_;
    DirectoryObject root;
    outcome =
        connection.read(L"", {L"defaultNamingContext", L"configurationNamingContext", L"schemaNamingContext"}, root);
    if (!outcome.ok() || !root.first("defaultnamingcontext") || !root.first("configurationnamingcontext")) {
        error = "The directory's root entry could not be read (" + outcome.text() + ").";
        return nullptr;
    }
    self->naming_context_ = utf8_to_wide(*root.first("defaultnamingcontext"));
    self->container_ = container.empty() ? L"CN=KivRdp,CN=Program Data," + self->naming_context_ : container;

    std::wstring partition;
    DirectoryObject cross_ref;
    outcome =
        connection.find_one(L"CN=Partitions," + utf8_to_wide(*root.first("configurationnamingcontext")),
                            L"(&(objectClass=crossRef)(nCName=" + directory_filter_value(self->naming_context_) + L"))",
                            {L"nETBIOSName", L"dnsRoot"}, partition, cross_ref);
    if (!outcome.ok() || !cross_ref.first("netbiosname")) {
        error = "The domain's name could not be read from the directory (" + outcome.text() + ").";
        return nullptr;
    }
    self->domain_ = utf8_to_wide(*cross_ref.first("netbiosname"));
    self->dns_domain_ = utf8_to_wide(cross_ref.first("dnsroot").value_or(""));

    self->caller_ = utf8_to_wide(bound_identity());
    std::vector<std::string> groups;
    outcome = connection.token_groups(groups);
    std::wstring domain_sid;
    DirectoryObject domain_object;
    if (connection.read(self->naming_context_, {L"objectSid"}, domain_object).ok() &&
        !domain_object.binary["objectsid"].empty()) {
        domain_sid = utf8_to_wide(sid_text_from_binary(domain_object.binary["objectsid"].front()));
    }
    if (!outcome.ok() || domain_sid.empty()) {
        error = "The directory did not say which groups it counts this session in (" + outcome.text() + ").";
        return nullptr;
    }
    const auto in_group = [&groups](const std::string& sid) {
        return std::find(groups.begin(), groups.end(), sid) != groups.end();
    };
    // Restricted Admin (and any logon without a password of its own) reaches the network as
    // the computer: a write would be refused, or worse, made in the host's name.
    const std::string domain_text = narrow(domain_sid);
    if (in_group(domain_text + "-515") || in_group(domain_text + "-516")) {
        error =
            "This session has no network credentials of its own (a Restricted Admin remote session): the "
            "directory sees this computer, not " +
            narrow(self->caller_) +
            ". Sign in without Restricted Admin, or edit the directory from another "
            "computer.";
        return nullptr;
    }

    // The container lets any user see that it is there; only the groups of its access list
    // act in it. The directory enforces that on every write: asking first turns its refusal
    // into a sentence before anything is tried.
    const std::string enrolment_sid = group_sid(connection, self->naming_context_, kEnrolmentGroupName);
    if (!(in_group(domain_text + "-512") || (!enrolment_sid.empty() && in_group(enrolment_sid)))) {
        error = "The directory refused " + narrow(self->caller_) + ": it is not in \"" + narrow(kEnrolmentGroupName) +
                "\", and only that group may enrol users. A domain administrator adds it to the group; the "
                "membership counts from its next sign-in.";
        return nullptr;
    }
    DirectoryObject held;
    const DirectoryOutcome visible = connection.read(self->container_, {L"cn"}, held);
    if (!visible.ok()) {
        error = "The container " + narrow(self->container_) + " is not there or cannot be read (" + visible.text() +
                "). A domain administrator prepares it with --directory prepare.";
        return nullptr;
    }

    // A record's own access list: the class's default descriptor would give every
    // authenticated user read access to each new record.
    const std::wstring servers = utf8_to_wide(group_sid(connection, self->naming_context_, kServersGroupName));
    const std::wstring enrolment = utf8_to_wide(group_sid(connection, self->naming_context_, kEnrolmentGroupName));
    std::string integer_guid;
    if (const std::optional<std::string> schema = root.first("schemanamingcontext")) {
        DirectoryObject attribute;
        if (connection.read(L"CN=ms-DS-Integer," + utf8_to_wide(*schema), {L"schemaIDGUID"}, attribute).ok()) {
            integer_guid = attribute.first("schemaidguid").value_or("");
        }
    }
    if (domain_sid.empty() || servers.empty() || enrolment.empty() || integer_guid.empty()) {
        error = "The groups \"" + narrow(kServersGroupName) + "\" and \"" + narrow(kEnrolmentGroupName) +
                "\" are not both in the directory. A domain administrator creates them with --directory prepare.";
        return nullptr;
    }
    self->record_descriptor_ = record_descriptor(domain_sid + L"-512", servers, enrolment, integer_guid);
    if (self->record_descriptor_.empty()) {
        error = "The access list for new records could not be built.";
        return nullptr;
    }
    return self;
}

AccountFinding DirectoryEnrolment::find_account(const std::wstring& typed_text, DirectoryAccount& account,
                                                std::string& error) {
    const std::wstring typed = trimmed(typed_text);
    std::wstring filter;
    const std::size_t slash = typed.find(L'\\');
    if (typed.empty()) {
        error = "no login";
        return AccountFinding::not_found;
    }
    if (lower(typed).rfind(L"s-1-", 0) == 0) {
        filter = L"(objectSid=" + directory_filter_value(typed) + L")";
    } else if (slash != std::wstring::npos) {
        const std::wstring domain = typed.substr(0, slash);
        const std::wstring name = typed.substr(slash + 1);
        if (domain == L"." || is_local_account_domain(domain)) {
            error = "a local account: it keeps its row in this computer's file";
            return AccountFinding::local_account;
        }
        if (lower(domain) != lower(domain_) && lower(domain) != lower(dns_domain_)) {
            error = "not an account of the domain " + narrow(domain_);
            return AccountFinding::other_domain;
        }
        filter = L"(sAMAccountName=" + directory_filter_value(name) + L")";
    } else {
        // A bare name (or a principal name) signs in whichever account Windows finds first,
        // and a local account of that name comes first.
        if (const std::optional<ResolvedAccount> resolved = resolve_account(typed)) {
            if (is_local_account_domain(resolved->domain)) {
                error = "a local account: it keeps its row in this computer's file";
                return AccountFinding::local_account;
            }
        }
        filter = typed.find(L'@') != std::wstring::npos ? L"(userPrincipalName=" + directory_filter_value(typed) + L")"
                                                        : L"(sAMAccountName=" + directory_filter_value(typed) + L")";
    }
    std::wstring dn;
    DirectoryObject user;
    const DirectoryOutcome found =
        connection_->find_one(naming_context_, L"(&(objectClass=user)(!(objectClass=computer))" + filter + L")",
                              {L"objectSid", L"sAMAccountName", L"displayName"}, dn, user);
    if (found.status == DirectoryStatus::no_such_object) {
        error = "no such user in the domain " + narrow(domain_);
        return AccountFinding::not_found;
    }
    if (!found.ok()) {
        error = "the directory did not answer the search (" + found.text() + ")";
        return AccountFinding::failed;
    }
    const std::string sid = user.binary["objectsid"].empty() ? "" : sid_text_from_binary(user.binary["objectsid"][0]);
    const std::optional<std::string> name = user.first("samaccountname");
    if (sid.empty() || !name) {
        error = "the directory's answer names no account";
        return AccountFinding::failed;
    }
    account.login = domain_ + L"\\" + utf8_to_wide(*name);
    account.display_name = utf8_to_wide(user.first("displayname").value_or(""));
    account.sid = sid;
    account.dn = dn;
    return AccountFinding::found;
}

std::wstring DirectoryEnrolment::record_dn(const std::string& sid) const {
    return L"CN=" + utf8_to_wide(sid) + L"," + container_;
}

std::wstring DirectoryEnrolment::fleet_settings_dn() const { return L"CN=Settings," + container_; }

DirectoryOutcome DirectoryEnrolment::read_record(const std::wstring& dn, StoredRecord& record, bool& exists) {
    DirectoryObject object;
    const DirectoryOutcome read =
        connection_->read(dn, {L"msDS-Settings", L"msDS-Integer", L"msDS-ObjectReference"}, object);
    exists = read.ok();
    if (read.status == DirectoryStatus::no_such_object) return DirectoryOutcome{DirectoryStatus::ok, 0, "search"};
    if (!read.ok()) return read;
    record.settings = object.values["msds-settings"];
    record.steps = object.values["msds-integer"];
    record.reference = utf8_to_wide(object.first("msds-objectreference").value_or(""));
    return read;
}

DirectoryOutcome DirectoryEnrolment::create_record(const std::wstring& dn, const std::wstring& reference,
                                                   const std::string& settings_text) {
    return connection_->add(dn, {{DirectoryChange::Op::add, L"objectClass", {narrow(kRecordClassName)}, false},
                                 {DirectoryChange::Op::add, L"msDS-Settings", {settings_text}, false},
                                 {DirectoryChange::Op::add, L"msDS-ObjectReference", {narrow(reference)}, false},
                                 {DirectoryChange::Op::add, L"nTSecurityDescriptor", {record_descriptor_}, true}});
}

DirectoryOutcome DirectoryEnrolment::update_record(const std::wstring& dn, const std::vector<std::string>& expected,
                                                   const std::string& settings_text) {
    std::vector<DirectoryChange> changes;
    if (!expected.empty()) changes.push_back({DirectoryChange::Op::remove, L"msDS-Settings", expected, false});
    changes.push_back({DirectoryChange::Op::add, L"msDS-Settings", {settings_text}, false});
    DirectoryOutcome result = connection_->modify(dn, changes);
    // The values read are gone, or a value appeared where there was none: someone else wrote.
    if (result.ldap_code == LDAP_NO_SUCH_ATTRIBUTE || result.ldap_code == LDAP_ATTRIBUTE_OR_VALUE_EXISTS ||
        result.ldap_code == LDAP_CONSTRAINT_VIOLATION) {
        result.status = DirectoryStatus::conflict;
    }
    return result;
}

DirectoryOutcome DirectoryEnrolment::delete_record(const std::wstring& dn) { return connection_->remove(dn); }

std::string DirectoryEnrolment::sentence(const DirectoryOutcome& outcome) const {
    switch (outcome.status) {
        case DirectoryStatus::ok:
            return "done";
        case DirectoryStatus::denied:
        case DirectoryStatus::no_such_object:
            return "the directory refused " + narrow(caller_) + " (" + outcome.text() + "): only members of \"" +
                   narrow(kEnrolmentGroupName) + "\" may enrol users";
        case DirectoryStatus::conflict:
            return "another administrator changed the record meanwhile; read it again and repeat the change";
        case DirectoryStatus::exists:
            return "a record for this user is there already";
        case DirectoryStatus::unreachable:
            return "the directory did not answer (" + outcome.text() + ")";
        case DirectoryStatus::failed:
            break;
    }
    return "the directory refused the change (" + outcome.text() + ")";
}

}  // namespace kiv
