/*
 * Opens a session with Active Directory as the signed-in user, finds domain accounts through it,
 * and reads, creates, changes and deletes their enrolment records. Work starts at open, which
 * connects, learns the domain's names and the container, checks the caller's groups and builds the
 * access list for new records; it hands out an object once those steps have succeeded.
 * find_account then turns a typed login into a SID and a DN, record_dn derives the record's DN
 * from that SID, and the record methods work on that DN. The outcome they return goes to sentence,
 * which words it for an administrator.
 */
#include "kiv/directory_enrolment.h"

#include <windows.h>
#include <sddl.h>
#include <winldap.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>

#include "kiv/account_lookup.h"
#include "kiv/directory_access.h"
#include "kiv/directory_cache.h"
#include "kiv/directory_record.h"
#include "kiv/text.h"

namespace kiv {

namespace {

// Folds case for comparisons. find_account still builds its search filters from the text as it was
// typed.
std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::string narrow(const std::wstring& text) { return wide_to_utf8(text); }

// Cuts white space at both ends and keeps it inside: "  CORP\anna " becomes "CORP\anna". Text of
// nothing but spaces moves begin up to end and comes back empty, which find_account answers with
// "no login".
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
    const DirectoryOutcome found = connection.find_one(
        context, L"(&(objectClass=group)(sAMAccountName=" + ldap_filter_value(name) + L"))", {L"objectSid"}, dn, group);
    // A failed search and a missing group give the same empty result, so callers can't tell the
    // two apart. The attribute is requested as objectSid but looked up under its lower-case name,
    // as everywhere in this code.
    if (!found.ok() || group.binary["objectsid"].empty()) return {};
    return sid_text_from_binary(group.binary["objectsid"].front());
}

}  // namespace

// Works as a chain in which each step needs the ones before it: the naming context gives the
// container and the domain object, the domain's SID gives the group SIDs to test, and the group
// SIDs go into the access list. The first step that fails fills error and returns null, and self
// then releases the half-built object together with its connection.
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
    // An empty DN addresses the server's root entry, which names the partitions. The default and
    // configuration contexts are required here; the schema context is looked at later, when the
    // access list needs it.
    outcome =
        connection.read(L"", {L"defaultNamingContext", L"configurationNamingContext", L"schemaNamingContext"}, root);
    if (!outcome.ok() || !root.first("defaultnamingcontext") || !root.first("configurationnamingcontext")) {
        error = "The directory's root entry could not be read (" + outcome.text() + ").";
        return nullptr;
    }
    self->naming_context_ = utf8_to_wide(*root.first("defaultnamingcontext"));
    DirectorySettings where;
    where.container = narrow(container);
    // An empty container argument selects the default place under this domain's naming context, so
    // this can't run before naming_context_ is set.
    self->container_ = directory_container(where, self->naming_context_);

    std::wstring partition;
    DirectoryObject cross_ref;
    // The short domain name is not an attribute of the domain object. It is kept in the crossRef
    // entry whose nCName equals the naming context, in the Partitions container of the
    // configuration partition.
    outcome =
        connection.find_one(L"CN=Partitions," + utf8_to_wide(*root.first("configurationnamingcontext")),
                            L"(&(objectClass=crossRef)(nCName=" + ldap_filter_value(self->naming_context_) + L"))",
                            {L"nETBIOSName", L"dnsRoot"}, partition, cross_ref);
    if (!outcome.ok() || !cross_ref.first("netbiosname")) {
        error = "The domain's name could not be read from the directory (" + outcome.text() + ").";
        return nullptr;
    }
    // The NetBIOS name is required because find_account builds every login it returns from it. The
    // DNS name is a second spelling to accept, so its absence does not stop the opening.
    self->domain_ = utf8_to_wide(*cross_ref.first("netbiosname"));
    self->dns_domain_ = utf8_to_wide(cross_ref.first("dnsroot").value_or(""));

    self->caller_ = utf8_to_wide(bound_identity());
    std::vector<std::string> groups;
    // These are the groups as the directory counts them for this session, in SID text. Membership
    // is therefore tested by SID, and a group that was renamed or nested still matches.
    outcome = connection.token_groups(groups);
    std::wstring domain_sid;
    DirectoryObject domain_object;
    // If this read fails, domain_sid stays empty and the check below ends the opening. Without the
    // domain's SID none of the well-known groups could be recognised.
    if (connection.read(self->naming_context_, {L"objectSid"}, domain_object).ok() &&
        !domain_object.binary["objectsid"].empty()) {
        domain_sid = utf8_to_wide(sid_text_from_binary(domain_object.binary["objectsid"].front()));
    }
    if (!outcome.ok() || domain_sid.empty()) {
        error = "The directory did not say which groups it counts this session in (" + outcome.text() + ").";
        return nullptr;
    }
    // An exact text match, so both sides must be written in the same SID form. Well-known groups
    // are the domain's SID plus a fixed ending: for the domain S-1-5-21-1-2-3, Domain Admins is
    // S-1-5-21-1-2-3-512.
    const auto in_group = [&groups](const std::string& sid) {
        return std::find(groups.begin(), groups.end(), sid) != groups.end();
    };
    // Restricted Admin (and any logon without a password of its own) reaches the network as
    // the computer: a write would be refused, or worse, made in the host's name.
    const std::string domain_text = narrow(domain_sid);
    // The endings 515 and 516 are Domain Computers and Domain Controllers. A person's account is
    // not normally in either, so finding one means that the directory sees a machine. This comes
    // before the membership test below, which would otherwise blame a missing group membership.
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
    // The group has to exist even for a domain administrator, since its SID also goes into the
    // access list of new records.
    if (enrolment_sid.empty()) {
        error = "The group \"" + narrow(kEnrolmentGroupName) +
                "\" is not in the directory. A domain administrator creates it with --directory prepare.";
        return nullptr;
    }
    // Domain Admins (ending 512) pass without being in the enrolment group; everyone else needs
    // that group.
    if (!in_group(domain_text + "-512") && !in_group(enrolment_sid)) {
        error = "The directory refused " + narrow(self->caller_) + ": it is not in \"" + narrow(kEnrolmentGroupName) +
                "\", and only that group may enrol users. A domain administrator adds it to the group; the "
                "membership counts from its next sign-in.";
        return nullptr;
    }
    DirectoryObject held;
    // Asks for cn merely to learn whether the container can be read; the value in held is not
    // used.
    const DirectoryOutcome visible = connection.read(self->container_, {L"cn"}, held);
    if (!visible.ok()) {
        error = "The container " + narrow(self->container_) + " is not there or cannot be read (" + visible.text() +
                "). A domain administrator prepares it with --directory prepare.";
        return nullptr;
    }

    // A record's own access list: the class's default descriptor would give every
    // authenticated user read access to each new record.
    DirectoryPrincipals principals;
    principals.domain_sid = domain_sid;
    principals.servers_sid = utf8_to_wide(group_sid(connection, self->naming_context_, kServersGroupName));
    principals.enrolment_sid = utf8_to_wide(enrolment_sid);
    // Access list entries name an attribute or a class by its schemaIDGUID, not by its LDAP name,
    // so both GUIDs are read from the schema partition. Each stays unset if its read fails, and
    // the check below then refuses to open.
    std::optional<GUID> step, record_class;
    if (const std::optional<std::string> schema = root.first("schemanamingcontext")) {
        DirectoryObject attribute;
        if (connection.read(L"CN=ms-DS-Integer," + utf8_to_wide(*schema), {L"schemaIDGUID"}, attribute).ok()) {
            step = guid_from_bytes(attribute.first("schemaidguid").value_or(""));
        }
        DirectoryObject object_class;
        if (connection.read(L"CN=ms-DS-App-Configuration," + utf8_to_wide(*schema), {L"schemaIDGUID"}, object_class)
                .ok()) {
            record_class = guid_from_bytes(object_class.first("schemaidguid").value_or(""));
        }
    }
    if (principals.servers_sid.empty() || principals.enrolment_sid.empty() || !step || !record_class) {
        error = "The groups \"" + narrow(kServersGroupName) + "\" and \"" + narrow(kEnrolmentGroupName) +
                "\" are not both in the directory. A domain administrator creates them with --directory prepare.";
        return nullptr;
    }
    principals.step_attribute = *step;
    principals.record_class = *record_class;
    // Built once here and attached by create_record to each new record. An empty descriptor ends
    // the opening, so create_record can rely on having one.
    self->record_descriptor_ = record_descriptor(principals);
    if (self->record_descriptor_.empty()) {
        error = "The access list for new records could not be built.";
        return nullptr;
    }
    return self;
}

// Picks a search filter from the form of the typed text, in this order: a SID, DOMAIN\name, a name
// with @, a bare name. One directory search then serves all four forms. The account is filled when
// the result is found; with any other result it is untouched and error holds a fragment that the
// caller puts after the login.
AccountFinding DirectoryEnrolment::find_account(const std::wstring& typed_text, DirectoryAccount& account,
                                                std::string& error) {
    const std::wstring typed = trimmed(typed_text);
    std::wstring filter;
    const std::size_t slash = typed.find(L'\\');
    if (typed.empty()) {
        error = "no login";
        return AccountFinding::not_found;
    }
    // The prefix is compared in lower case, so s-1-5-... and S-1-5-... both count as a SID. This
    // form skips the local account checks and goes straight to the directory.
    if (lower(typed).rfind(L"s-1-", 0) == 0) {
        filter = L"(objectSid=" + ldap_filter_value(typed) + L")";
    } else if (slash != std::wstring::npos) {
        // Splits at the first backslash: "CORP\anna" gives the domain "CORP" and the name "anna".
        const std::wstring domain = typed.substr(0, slash);
        const std::wstring name = typed.substr(slash + 1);
        // Tested before the domain comparison, so that a local account is reported as local and
        // not as belonging to another domain. A dot is the Windows shorthand for this computer.
        if (domain == L"." || is_local_account_domain(domain)) {
            error = "a local account: it keeps its row in this computer's file";
            return AccountFinding::local_account;
        }
        // Either spelling of the domain is accepted in any case, for example CORP\anna or
        // corp.example\anna. Neither spelling goes into the filter, since the search already runs
        // under this domain's naming context.
        if (lower(domain) != lower(domain_) && lower(domain) != lower(dns_domain_)) {
            error = "not an account of the domain " + narrow(domain_);
            return AccountFinding::other_domain;
        }
        filter = L"(sAMAccountName=" + ldap_filter_value(name) + L")";
    } else {
        // A bare name (or a principal name) signs in whichever account Windows finds first,
        // and a local account of that name comes first.
        if (const std::optional<ResolvedAccount> resolved = resolve_account(typed)) {
            if (is_local_account_domain(resolved->domain)) {
                error = "a local account: it keeps its row in this computer's file";
                return AccountFinding::local_account;
            }
        }
        filter = typed.find(L'@') != std::wstring::npos ? L"(userPrincipalName=" + ldap_filter_value(typed) + L")"
                                                        : L"(sAMAccountName=" + ldap_filter_value(typed) + L")";
    }
    std::wstring dn;
    DirectoryObject user;
    // Computer accounts derive from the user class, so objectClass=user alone would match them as
    // well; the negated clause keeps them out. For the bare name anna the whole filter reads
    // (&(objectClass=user)(!(objectClass=computer))(sAMAccountName=anna)).
    const DirectoryOutcome found =
        connection_->find_one(naming_context_, L"(&(objectClass=user)(!(objectClass=computer))" + filter + L")",
                              {L"objectSid", L"sAMAccountName", L"displayName"}, dn, user);
    // Kept apart from the other failures because import_rows skips a row that is not_found but
    // ends the whole import on failed.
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
    // The login is rebuilt from what the directory returned, so anna, a principal name and a SID
    // that mean the same user all end as the same DOMAIN\name text.
    account.login = domain_ + L"\\" + utf8_to_wide(*name);
    account.display_name = utf8_to_wide(user.first("displayname").value_or(""));
    account.sid = sid;
    account.dn = dn;
    return AccountFinding::found;
}

// The SID is the record's name, which gives an account one possible DN in the container and keeps
// it valid when the user is renamed. SID text is made of letters, digits and hyphens, so it needs
// no DN escaping.
std::wstring DirectoryEnrolment::record_dn(const std::string& sid) const {
    return L"CN=" + utf8_to_wide(sid) + L"," + container_;
}

// The fleet's settings sit beside the user records in the same container and are read with the
// same read_record.
std::wstring DirectoryEnrolment::fleet_settings_dn() const {
    return std::wstring(L"CN=") + kFleetSettingsName + L"," + container_;
}

// A missing object is an answer here, not a failure: the outcome is ok, exists is false and record
// is left as it was. Callers must therefore check the outcome first and then exists before they
// use record.
DirectoryOutcome DirectoryEnrolment::read_record(const std::wstring& dn, StoredRecord& record, bool& exists) {
    DirectoryObject object;
    const DirectoryOutcome read = connection_->read(dn, {kRecordSettings, kRecordStep, kRecordReference}, object);
    exists = read.ok();
    if (read.status == DirectoryStatus::no_such_object) return DirectoryOutcome{DirectoryStatus::ok, 0, "search"};
    if (!read.ok()) return read;
    // The values are handed over as the directory returned them, however many there are.
    // check_record judges their number and form, and update_record needs the exact old text as its
    // expected values.
    record.settings = object.values["msds-settings"];
    record.steps = object.values["msds-integer"];
    record.reference = utf8_to_wide(object.first("msds-objectreference").value_or(""));
    return read;
}

// Everything goes into one add, so the record does not exist for a moment without its access list
// or its reference. The step starts at 0, and reference is the DN of the user object, which the
// directory keeps as a link.
DirectoryOutcome DirectoryEnrolment::create_record(const std::wstring& dn, const std::wstring& reference,
                                                   const std::string& settings_text) {
    return connection_->add(dn, {{DirectoryChange::Op::add, L"objectClass", {kRecordClass}, false},
                                 {DirectoryChange::Op::add, kRecordSettings, {settings_text}, false},
                                 {DirectoryChange::Op::add, kRecordReference, {narrow(reference)}, false},
                                 {DirectoryChange::Op::add, kRecordStep, {"0"}, false},
                                 {DirectoryChange::Op::add, L"nTSecurityDescriptor", {record_descriptor_}, true}});
}

// Replaces the settings on condition that they are still what the caller read. The old values are
// removed by their exact text and the new one is added in the same modify, which LDAP applies as a
// whole or not at all. If A was read and someone has since written B, removing A fails and B
// stays.
DirectoryOutcome DirectoryEnrolment::update_record(const std::wstring& dn, const std::vector<std::string>& expected,
                                                   const std::string& settings_text) {
    std::vector<DirectoryChange> changes;
    // Skipped when nothing was expected: in LDAP a removal that lists no values means the whole
    // attribute, which would drop the condition.
    if (!expected.empty()) changes.push_back({DirectoryChange::Op::remove, kRecordSettings, expected, false});
    changes.push_back({DirectoryChange::Op::add, kRecordSettings, {settings_text}, false});
    DirectoryOutcome result = connection_->modify(dn, changes);
    // The values read are gone, or a value appeared where there was none: someone else wrote.
    if (result.ldap_code == LDAP_NO_SUCH_ATTRIBUTE || result.ldap_code == LDAP_ATTRIBUTE_OR_VALUE_EXISTS ||
        result.ldap_code == LDAP_CONSTRAINT_VIOLATION) {
        // Changes the status alone, so that sentence can advise reading the record again;
        // ldap_code keeps the server's own number.
        result.status = DirectoryStatus::conflict;
    }
    return result;
}

// Takes no expected values, unlike update_record: the record goes whatever it holds by then.
DirectoryOutcome DirectoryEnrolment::delete_record(const std::wstring& dn) { return connection_->remove(dn); }

// Gives a fragment without a final full stop, which callers put after a name or a prefix. The
// status failed leaves the switch and shares the general sentence at the end.
std::string DirectoryEnrolment::sentence(const DirectoryOutcome& outcome) const {
    switch (outcome.status) {
        case DirectoryStatus::ok:
            return "done";
        case DirectoryStatus::no_such_object:
            // The caller's membership was checked when the store was opened.
            return "the record is not there any more (another administrator may have deleted it)";
        case DirectoryStatus::denied:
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
