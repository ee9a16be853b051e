// "--directory": preparing Active Directory for directory mode and keeping records by hand.
// Every command binds as whoever runs it (a domain administrator for prepare, a member of
// "KivRdp Enrolment" for the rest): the directory's own access lists decide what they may do.
#include "directory_cli.h"

#include <windows.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "admin_cli.h"
#include "kiv/directory_access.h"
#include "directory_import.h"
#include "kiv/directory_client.h"
#include "kiv/directory_enrolment.h"
#include "kiv/directory_record.h"
#include "kiv/config_read.h"
#include "kiv/machine_policy.h"
#include "kiv/sign_in_budget.h"
#include "kiv/text.h"
#include "kiv/totp.h"

namespace kiv {
namespace {

// Printed to the normal output, with exit code 2, when no command is given or the first word
// matches none. The text is kept by hand next to kCommands and read_options, so a new command or
// option has to be added here as well.
constexpr const char* kUsage =
    "KIV-RDP directory tools (directory mode)\n"
    "  --directory [--config <path>] prepare [--force]\n"
    "  --directory [--config <path>] set-user <login> [--chat-id <id>] [--group-id <id>] [--totp <base32>]\n"
    "      [--token-stdin] [--verified] [--revoke]\n"
    "  --directory [--config <path>] show <login>\n"
    "  --directory [--config <path>] remove-user <login>\n"
    "  --directory [--config <path>] set-defaults [--chat-id <id>] [--group-id <id>] [--token-stdin]\n"
    "  --directory [--config <path>] import <config.json> [--dry-run]\n"
    "\n"
    "prepare (a domain administrator, once) creates the groups \"KivRdp Servers\" and \"KivRdp Enrolment\",\n"
    "the container and its settings object, each with access lists of their own; run again, it changes\n"
    "nothing, and reports an access list that differs (replaced only with --force).\n"
    "import copies a host's users into records, resolving each login to its SID; local accounts and\n"
    "logins that do not resolve are listed and left out, records already there are left as they are.\n";

// Aliases of the shared group names, so prepare creates the groups under the same names that
// access_lists later looks up.
constexpr const wchar_t* kServersGroup = kServersGroupName;
constexpr const wchar_t* kEnrolmentGroup = kEnrolmentGroupName;
// A global security group.
constexpr char kGlobalSecurityGroup[] = "-2147483646";

// kExitOk has to stay 0: callers write "if (const int code = ...) return code;" and read any other
// value as a reason to stop. kExitDiffers is softer than the others, because run_prepare carries
// on after it for the container.
enum ExitCode : int { kExitOk = 0, kExitDirectory = 1, kExitUsage = 2, kExitDiffers = 3, kExitMissing = 4 };

// The streams are borrowed from the caller and must outlive the command. fail writes the message
// to err and hands the code back, so a command can report and return in one statement; functions
// that return an optional ignore the code and return nullopt instead.
struct Io {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    int fail(const std::string& message, int code) const {
        err << message << '\n';
        return code;
    }
};

// What every command needs to know about the domain, asked once.
struct Domain {
    // Owned here, so the connection stays open as long as the Domain that connect returned and
    // closes with it.
    std::unique_ptr<DirectoryConnection> connection;
    DirectorySettings settings;
    // The root of the account searches, and the parent of CN=Users where ensure_group creates the
    // groups.
    std::wstring naming_context;
    std::wstring container;
    std::wstring domain_sid;
};

// Nullopt means the reason has already been printed; callers just return kExitDirectory. The steps
// build on each other: the settings choose the server, the connection gives the naming context,
// and that gives the domain SID and the container's name.
std::optional<Domain> connect(const Io& io) {
    LoadedConfig loaded = load_config();
    // Without a usable configuration file the command goes on from an empty object, so that
    // machine policy alone can supply the directory settings. Policy is applied afterwards because
    // its values win over those of the file.
    Json config = loaded.state == ConfigState::ok ? std::move(loaded.config) : Json::object();
    apply_machine_policy(config, read_machine_policy());
    Domain domain;
    domain.settings = directory_settings(config);
    DirectoryOutcome outcome;
    // Changes go to the PDC emulator, where the sign-ins' step writes go too.
    domain.connection = DirectoryConnection::open(
        DirectoryServerChoice{utf8_to_wide(domain.settings.server), DcRole::pdc}, kDirectoryWaitMs, outcome);
    if (!domain.connection) {
        io.fail("cannot reach the directory: " + outcome.text(), kExitDirectory);
        return std::nullopt;
    }
    outcome = domain.connection->default_naming_context(domain.naming_context);
    DirectoryObject object;
    // Runs only when the naming context was read, so a failure of the first call is still in
    // outcome for the message below.
    if (outcome.ok()) outcome = domain.connection->read(domain.naming_context, {L"objectSid"}, object);
    // Attributes are asked for as "objectSid" but looked up in lower case, here and in every other
    // result. An attribute that did not come back appears as an empty list, hence the check before
    // front().
    if (!outcome.ok() || object.binary["objectsid"].empty()) {
        io.fail("cannot read the domain: " + outcome.text(), kExitDirectory);
        return std::nullopt;
    }
    domain.domain_sid = utf8_to_wide(sid_text_from_binary(object.binary["objectsid"].front()));
    domain.container = directory_container(domain.settings, domain.naming_context);
    return domain;
}

// The SID names the account's record, and the DN is what the record's reference attribute points
// to.
struct Found {
    std::wstring dn;
    std::string sid;
};

// An account or group by its sAMAccountName (the part after DOMAIN\ of a login).
std::optional<Found> find_account(Domain& domain, const std::wstring& name, const wchar_t* object_class) {
    std::wstring bare = name;
    // CORP\anna has its backslash at index 4, so erase(0, 5) leaves anna. A name without a
    // backslash is used whole, and the domain part is dropped without being compared with the
    // connected domain.
    const std::size_t slash = bare.find_last_of(L'\\');
    if (slash != std::wstring::npos) bare.erase(0, slash + 1);
    if (bare.empty()) return std::nullopt;
    Found found;
    DirectoryObject object;
    // The name goes through ldap_filter_value before joining the filter, where characters such as
    // * and parentheses are syntax. The object class keeps a user from being taken for a group of
    // the same name, and the other way round.
    const DirectoryOutcome outcome = domain.connection->find_one(
        domain.naming_context,
        std::wstring(L"(&(objectClass=") + object_class + L")(sAMAccountName=" + ldap_filter_value(bare) + L"))",
        {L"objectSid"}, found.dn, object);
    // A failed search and an absent account both end as nullopt, so callers can only report that
    // nothing was found.
    if (!outcome.ok() || object.binary["objectsid"].empty()) return std::nullopt;
    found.sid = sid_text_from_binary(object.binary["objectsid"].front());
    // An empty SID is refused here because record_dn would build a name with an empty CN from it.
    if (found.sid.empty()) return std::nullopt;
    return found;
}

// The schemaIDGUID of a schema object.
std::optional<GUID> schema_guid(Domain& domain, const wchar_t* schema_name) {
    // The schema has a naming context of its own, so its location is read from the root DSE and
    // not derived from the domain's name.
    std::wstring schema;
    if (!domain.connection->root_dse_value(L"schemaNamingContext", schema).ok()) return std::nullopt;
    DirectoryObject object;
    // The schema object is addressed by its CN, which is spelled differently from the attribute or
    // class name: ms-DS-Integer here, msDS-Integer when reading a record. Callers must pass the CN
    // form.
    if (!domain.connection->read(std::wstring(L"CN=") + schema_name + L"," + schema, {L"schemaIDGUID"}, object).ok()) {
        return std::nullopt;
    }
    const std::optional<std::string> bytes = object.first("schemaidguid");
    return bytes ? guid_from_bytes(*bytes) : std::nullopt;
}

// Both descriptors are built from this domain's SIDs and schema GUIDs, so they are computed on
// each run. ensure_object and run_set_user write them unchanged into nTSecurityDescriptor.
struct AccessLists {
    std::string container;
    std::string record;  // every record and the settings object
};

// Explicit entries only, nothing inherited, and no entry for Authenticated Users or
// Everyone: the class's default descriptor would otherwise let every user read each record.
std::optional<AccessLists> access_lists(Domain& domain, const Io& io) {
    // Both groups must exist already, since the entries name them by SID. That is why run_prepare
    // creates the groups first, and why set-user on a domain that was not prepared stops here.
    const std::optional<Found> servers = find_account(domain, kServersGroup, L"group");
    const std::optional<Found> enrolment = find_account(domain, kEnrolmentGroup, L"group");
    const std::optional<GUID> integer = schema_guid(domain, L"ms-DS-Integer");
    const std::optional<GUID> record_class = schema_guid(domain, L"ms-DS-App-Configuration");
    if (!servers || !enrolment) {
        io.fail("the groups of directory mode are missing: run --directory prepare as a domain administrator",
                kExitMissing);
        return std::nullopt;
    }
    if (!integer || !record_class) {
        io.fail("the directory's schema has no msDS-App-Configuration", kExitDirectory);
        return std::nullopt;
    }
    const DirectoryPrincipals principals{domain.domain_sid, utf8_to_wide(servers->sid), utf8_to_wide(enrolment->sid),
                                         *integer, *record_class};
    AccessLists lists;
    lists.container = container_descriptor(principals);
    lists.record = record_descriptor(principals);
    // One empty descriptor refuses both, so no object is created with an access list that could
    // not be built.
    if (lists.container.empty() || lists.record.empty()) {
        io.fail("cannot build the access lists", kExitDirectory);
        return std::nullopt;
    }
    return lists;
}

// The last member marks a binary value: false for the text attributes built here, true where a
// security descriptor is sent.
DirectoryChange text_value(const wchar_t* attribute, std::string value) {
    return DirectoryChange{DirectoryChange::Op::add, attribute, {std::move(value)}, false};
}

// One object of prepare: created with its access list, or compared with it.
int ensure_object(Domain& domain, const std::wstring& dn, std::vector<DirectoryChange> attributes,
                  const std::string& wanted, bool force, const char* label, const Io& io) {
    DirectoryObject existing;
    // The final argument asks for the security descriptor too, which is compared further down;
    // objectClass alone would be enough to learn whether the object exists.
    DirectoryOutcome read = domain.connection->read(dn, {L"objectClass"}, existing, true);
    if (read.status == DirectoryStatus::no_such_object) {
        // The descriptor travels in the add request itself, so the object never exists with the
        // default access list of its class, not even for a moment.
        attributes.push_back({DirectoryChange::Op::add, L"nTSecurityDescriptor", {wanted}, true});
        const DirectoryOutcome made = domain.connection->add(dn, attributes);
        if (!made.ok()) return io.fail(std::string("cannot create ") + label + ": " + made.text(), kExitDirectory);
        io.out << "created " << label << " " << wide_to_utf8(dn) << " with its own access list\n";
        return kExitOk;
    }
    if (!read.ok()) return io.fail(std::string("cannot read ") + label + ": " + read.text(), kExitDirectory);
    const std::vector<std::string>& have = existing.binary["ntsecuritydescriptor"];
    bool have_protected = false, want_protected = false;
    const auto current = have.empty() ? std::nullopt : dacl_entries(have.front(), have_protected);
    const auto expected = dacl_entries(wanted, want_protected);
    // Equal entries are not enough: the list must also be protected from inheritance, or entries
    // of the parent could be added to it later. With the same entries but have_protected false,
    // the object is reported as differing, with ", inheriting" in the line.
    if (current && expected && *current == *expected && have_protected) {
        io.out << label << " " << wide_to_utf8(dn) << " exists with the expected access list\n";
        return kExitOk;
    }
    io.out << label << " " << wide_to_utf8(dn) << " has another access list ("
           << (current ? std::to_string(current->size()) : std::string("unreadable")) << " entries"
           << (have_protected ? "" : ", inheriting") << "; expected " << expected->size() << " explicit entries)\n";
    // Without --force nothing is written, and code 3 tells run_prepare and the calling script that
    // a difference remains.
    if (!force) {
        io.out << "left as it is; run prepare --force to replace it\n";
        return kExitDiffers;
    }
    const DirectoryOutcome set =
        domain.connection->modify(dn, {{DirectoryChange::Op::replace, L"nTSecurityDescriptor", {wanted}, true}});
    if (!set.ok()) return io.fail(std::string("cannot replace the access list: ") + set.text(), kExitDirectory);
    io.out << "replaced the access list of " << label << "\n";
    return kExitOk;
}

// Only existence is checked: a group already there under this name is accepted, and its type and
// place are neither compared nor changed.
int ensure_group(Domain& domain, const wchar_t* name, const Io& io) {
    if (find_account(domain, name, L"group")) {
        io.out << "group \"" << wide_to_utf8(name) << "\" exists\n";
        return kExitOk;
    }
    const std::wstring dn = std::wstring(L"CN=") + name + L",CN=Users," + domain.naming_context;
    // groupType is a signed 32-bit number sent as decimal text: the security bit 0x80000000 plus
    // global scope 2 is -2147483648 + 2 = -2147483646.
    const DirectoryOutcome made = domain.connection->add(
        dn, {text_value(L"objectClass", "group"), text_value(L"sAMAccountName", wide_to_utf8(name)),
             text_value(L"groupType", kGlobalSecurityGroup)});
    if (!made.ok()) return io.fail("cannot create group " + wide_to_utf8(name) + ": " + made.text(), kExitDirectory);
    io.out << "created group \"" << wide_to_utf8(name) << "\" (" << wide_to_utf8(dn) << ")\n";
    return kExitOk;
}

// The order matters: the groups come first because the access lists contain their SIDs, then the
// container, then the settings object that lives inside it. Running it again is harmless to
// existing objects, as each step looks before it creates.
int run_prepare(const std::vector<std::string>& words, const Io& io) {
    const bool force = words.size() >= 2 && words[1] == "--force";
    std::optional<Domain> domain = connect(io);
    if (!domain) return kExitDirectory;
    for (const wchar_t* group : {kServersGroup, kEnrolmentGroup}) {
        if (const int code = ensure_group(*domain, group, io)) return code;
    }
    const std::optional<AccessLists> lists = access_lists(*domain, io);
    if (!lists) return kExitDirectory;
    int result = ensure_object(*domain, domain->container, {text_value(L"objectClass", "container")}, lists->container,
                               force, "container", io);
    // A container with a different access list does not stop the run, since it exists and the
    // settings object can still be checked. Other codes do stop it.
    if (result != kExitOk && result != kExitDiffers) return result;
    const int settings =
        ensure_object(*domain, std::wstring(L"CN=") + kFleetSettingsName + L"," + domain->container,
                      {text_value(L"objectClass", kRecordClass),
                       text_value(L"msDS-Settings", "{\"bot_token\":\"\",\"user_id\":\"\",\"group_id\":\"\"}")},
                      lists->record, force, "settings object", io);
    // The settings object's code replaces the container's only when it is not 0, so a container
    // that differs (3) followed by a matching settings object (0) still ends as 3.
    if (settings != kExitOk) result = settings;
    io.out << (result == kExitOk ? "directory prepared\n" : "directory prepared, with differences reported above\n");
    return result;
}

// Records are named by SID and not by login, so renaming the account leaves its record where it
// is. Every command that touches a user's record must build the name here.
std::wstring record_dn(const Domain& domain, const std::string& sid) {
    return L"CN=" + utf8_to_wide(sid) + L"," + domain.container;
}

// The options of set-user and set-defaults, onto a row; kExitOk or the exit code.
int read_options(const std::vector<std::string>& words, std::size_t first, Json& row, bool& verified, bool& revoked,
                 const Io& io) {
    // first skips the words already used: 2 for set-user (command and login), 1 for set-defaults
    // (command alone). Options that are not given leave no key in row, and a repeated one
    // overwrites the earlier value.
    for (std::size_t i = first; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--verified") {
            verified = true;
        } else if (word == "--revoke") {
            revoked = true;
        } else if (word == "--token-stdin") {
            std::string token;
            if (!std::getline(io.in, token)) return io.fail("cannot read a non-empty token from stdin", kExitUsage);
            // Input piped with Windows line ends leaves a carriage return after getline, so
            // "abc\r" becomes "abc". The emptiness check follows, because a line holding only "\r"
            // must count as empty too.
            if (!token.empty() && token.back() == '\r') token.pop_back();
            if (token.empty()) return io.fail("cannot read a non-empty token from stdin", kExitUsage);
            row["bot_token"] = std::move(token);
        } else if (word == "--chat-id" || word == "--group-id" || word == "--totp") {
            if (i + 1 >= words.size()) return io.fail(word + " needs a value", kExitUsage);
            // The next word is taken as the value whatever it looks like, so a negative group id
            // such as -100123 is not mistaken for an option. The increment keeps the loop from
            // reading it again.
            const std::string& value = words[++i];
            if (word == "--totp") {
                std::vector<unsigned char> key;
                // Decoding is only a check: the text as typed is what goes into the row, and the
                // decoded bytes are dropped.
                if (!base32_decode(value, key) || key.empty()) return io.fail("invalid --totp key", kExitUsage);
            }
            // The option and key names differ: --chat-id is stored as user_id, the name the
            // configuration file's rows use.
            row[word == "--chat-id" ? "user_id" : word == "--group-id" ? "group_id" : "totp_secret"] = value;
        } else {
            return io.fail("unknown option: " + word, kExitUsage);
        }
    }
    return kExitOk;
}

// Options are read before connecting, so a usage mistake, or a missing token on the input, ends
// the command before the directory is contacted.
int run_set_user(const std::vector<std::string>& words, const Io& io) {
    if (words.size() < 2) return io.fail("set-user needs a login", kExitUsage);
    Json row = Json::object();
    bool verified = false, revoked = false;
    if (const int code = read_options(words, 2, row, verified, revoked, io)) return code;
    // Written on every run, so enrolling a user again without --verified stores false, even if the
    // previous methods had been verified.
    row["verified"] = verified;
    std::optional<Domain> domain = connect(io);
    if (!domain) return kExitDirectory;
    const std::optional<Found> user = find_account(*domain, utf8_to_wide(words[1]), L"user");
    if (!user) return io.fail("no such user in the directory: " + words[1], kExitMissing);
    const std::optional<AccessLists> lists = access_lists(*domain, io);
    if (!lists) return kExitDirectory;
    const std::wstring dn = record_dn(*domain, user->sid);
    const std::string settings = record_settings_text(user->sid, row, bound_identity(), unix_seconds_now(), revoked);
    // Creating is tried first and its outcome decides, which leaves no gap between a check and the
    // creation in which another administrator could add the same record. A new record starts at
    // step 0 and gets its own access list in the same request.
    const DirectoryOutcome made =
        domain->connection->add(dn, {text_value(L"objectClass", kRecordClass),
                                     text_value(kRecordSettings, settings),
                                     text_value(kRecordReference, wide_to_utf8(user->dn)),
                                     text_value(kRecordStep, "0"),
                                     {DirectoryChange::Op::add, L"nTSecurityDescriptor", {lists->record}, true}});
    if (made.ok()) {
        io.out << "created the record of " << words[1] << " (" << wide_to_utf8(dn) << ")\n";
        return kExitOk;
    }
    // Only "exists" leads on to the change below. That change replaces the settings and the
    // reference and leaves the record's access list as it is.
    if (made.status != DirectoryStatus::exists)
        return io.fail("cannot create the record: " + made.text(), kExitDirectory);
    // A new enrolment replaces the methods; the last step stays, as steps only ever grow with
    // the time, and a lower one would let a code just used be used again.
    const DirectoryOutcome changed = domain->connection->modify(
        dn, {{DirectoryChange::Op::replace, kRecordSettings, {settings}, false},
             {DirectoryChange::Op::replace, kRecordReference, {wide_to_utf8(user->dn)}, false}});
    if (!changed.ok()) return io.fail("cannot change the record: " + changed.text(), kExitDirectory);
    io.out << "changed the record of " << words[1] << "\n";
    return kExitOk;
}

int run_show(const std::vector<std::string>& words, const Io& io) {
    if (words.size() != 2) return io.fail("show needs a login", kExitUsage);
    std::optional<Domain> domain = connect(io);
    if (!domain) return kExitDirectory;
    const std::optional<Found> user = find_account(*domain, utf8_to_wide(words[1]), L"user");
    if (!user) return io.fail("no such user in the directory: " + words[1], kExitMissing);
    DirectoryObject object;
    const DirectoryOutcome read = domain->connection->read(record_dn(*domain, user->sid),
                                                           {kRecordSettings, kRecordReference, kRecordStep}, object);
    // A missing record is an answer and not a failure: it goes to the normal output, and exit code
    // 4 lets a script tell it from a directory error.
    if (read.status == DirectoryStatus::no_such_object) {
        io.out << "no record for " << words[1] << "\n";
        return kExitMissing;
    }
    if (!read.ok()) return io.fail("cannot read the record: " + read.text(), kExitDirectory);
    std::string reference_sid;
    // The reference is followed to the object it names and that object's SID is read, so
    // check_record can be given both the SID looked up from the login and the one the record
    // points to. If the reference is absent or unreadable, reference_sid stays empty.
    if (const std::optional<std::string> reference = object.first("msds-objectreference")) {
        DirectoryObject referenced;
        if (domain->connection->read(utf8_to_wide(*reference), {L"objectSid"}, referenced).ok() &&
            !referenced.binary["objectsid"].empty()) {
            reference_sid = sid_text_from_binary(referenced.binary["objectsid"].front());
        }
    }
    // All values of the settings and step attributes are passed on, not just the first, and
    // check_record decides the verdict from them.
    const DirectoryRecord record =
        check_record(user->sid, words[1], object.values["msds-settings"], reference_sid, object.values["msds-integer"]);
    // Never the key or the token: only whether they are there.
    io.out << "record: " << wide_to_utf8(record_dn(*domain, user->sid)) << "\n";
    io.out << "state: " << record_verdict_name(record.verdict) << (record.why.empty() ? "" : " (" + record.why + ")")
           << "\n";
    io.out << "reference: " << object.first("msds-objectreference").value_or("none") << "\n";
    // The row's fields are shown only for a usable record; otherwise the state line above carries
    // the verdict and its reason.
    if (record.verdict == RecordVerdict::usable) {
        io.out << "telegram chat: " << json_string(record.row, "user_id", "") << "\n";
        io.out << "telegram group: " << json_string(record.row, "group_id", "") << "\n";
        // "default" means that the record has no token of its own.
        io.out << "bot token: " << (json_string(record.row, "bot_token", "").empty() ? "default" : "own") << "\n";
        io.out << "totp: " << (json_string(record.row, "totp_secret", "").empty() ? "none" : "configured") << "\n";
        io.out << "verified: " << (json_bool(record.row, "verified", false) ? "true" : "false") << "\n";
    }
    std::string steps;
    // Several steps are joined with commas, so 5 and 7 print as "5,7". They are printed whatever
    // the verdict.
    for (long long step : record.steps) steps += (steps.empty() ? "" : ",") + std::to_string(step);
    io.out << "last step: " << (steps.empty() ? "none" : steps) << "\n";
    return kExitOk;
}

int run_remove_user(const std::vector<std::string>& words, const Io& io) {
    if (words.size() != 2) return io.fail("remove-user needs a login", kExitUsage);
    std::optional<Domain> domain = connect(io);
    if (!domain) return kExitDirectory;
    // The account must still be in the directory, because the record's name is derived from its
    // SID. Only the record is removed, never the account.
    const std::optional<Found> user = find_account(*domain, utf8_to_wide(words[1]), L"user");
    if (!user) return io.fail("no such user in the directory: " + words[1], kExitMissing);
    const DirectoryOutcome removed = domain->connection->remove(record_dn(*domain, user->sid));
    if (removed.status == DirectoryStatus::no_such_object) {
        io.out << "no record for " << words[1] << "\n";
        return kExitMissing;
    }
    if (!removed.ok()) return io.fail("cannot remove the record: " + removed.text(), kExitDirectory);
    io.out << "removed the record of " << words[1] << "\n";
    return kExitOk;
}

int run_set_defaults(const std::vector<std::string>& words, const Io& io) {
    Json row = Json::object();
    bool verified = false, revoked = false;
    if (const int code = read_options(words, 1, row, verified, revoked, io)) return code;
    std::optional<Domain> domain = connect(io);
    if (!domain) return kExitDirectory;
    // The settings text is replaced whole and the old one is not read first, so values left out of
    // the command are not carried over. The object must exist already; prepare creates it.
    const DirectoryOutcome changed = domain->connection->modify(
        std::wstring(L"CN=") + kFleetSettingsName + L"," + domain->container,
        {{DirectoryChange::Op::replace, kRecordSettings, {fleet_settings_text(row)}, false}});
    if (!changed.ok()) return io.fail("cannot change the fleet's defaults: " + changed.text(), kExitDirectory);
    io.out << "changed the fleet's defaults\n";
    return kExitOk;
}

// Adapts the import to the signature the command table needs. It gets the words with "import"
// still at index 0, and no input stream.
int run_import(const std::vector<std::string>& words, const Io& io) {
    return run_directory_import(words, io.out, io.err);
}

// Each handler receives the words with its own name at index 0, so its first argument is words[1].
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& words, const Io& io);
};
constexpr Command kCommands[] = {
    {"prepare", run_prepare},         {"set-user", run_set_user},         {"show", run_show},
    {"remove-user", run_remove_user}, {"set-defaults", run_set_defaults}, {"import", run_import},
};

}  // namespace

int run_directory(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    const Io io{in, out, err};
    std::vector<std::string> words = args;
    // Declared at function level so that the chosen configuration path stays in force until the
    // command has returned; inside the if block it would end before the command ran.
    std::optional<ScopedConfigPath> config_path;
    // --config counts only as the first word. From --config c.json show anna, the erase leaves
    // show anna, so handlers find their arguments at the same positions either way. Without a path
    // after it, the word falls through as an unknown command and the usage is printed.
    if (words.size() >= 2 && words[0] == "--config") {
        config_path.emplace(utf8_to_wide(words[1]));
        words.erase(words.begin(), words.begin() + 2);
    }
    if (words.empty()) {
        out << kUsage;
        return kExitUsage;
    }
    for (const Command& command : kCommands) {
        if (words[0] == command.name) return command.run(words, io);
    }
    out << kUsage;
    return kExitUsage;
}

// Binds the process's own streams; the overload above takes them as parameters, so a caller can
// supply the input and collect the output.
int run_directory(const std::vector<std::string>& args) { return run_directory(args, std::cin, std::cout, std::cerr); }

}  // namespace kiv
