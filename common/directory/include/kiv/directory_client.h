// The service's one client of Active Directory (the Windows LDAP API, wldap32). It binds with
// Negotiate, signing and sealing on, as whoever runs it: the computer account for the
// service (LocalSystem), the administrator's own logon for the command line. Every call
// blocks; callers that must not wait past a bound run it off their thread (directory_store).
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/scoped_override.h"

namespace kiv {

enum class DirectoryStatus {
    ok,
    no_such_object,  // the object (or its parent) is not there, or we may not see it
    conflict,        // a compare-and-swap lost: the stored value is no longer the one we read
    exists,          // an add found the object there already
    denied,          // bound, but not allowed to do this
    unreachable,     // no domain controller, no connection, or the bind failed
    failed,          // anything else the server or the API refused
};

struct DirectoryOutcome {
    DirectoryStatus status = DirectoryStatus::failed;
    unsigned long ldap_code = 0;  // the LDAP API's return code, 0 for ok
    std::string what;             // which step, for the log

    bool ok() const { return status == DirectoryStatus::ok; }
    // "unreachable (ldap 0x51 at bind)" and the like, for log lines.
    std::string text() const;
};

// One object as read: attribute names lower-cased, values as UTF-8 text. Binary attributes
// (the security descriptor) stay bytes in `binary`.
struct DirectoryObject {
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, std::vector<std::string>> binary;

    // The first value, or nullopt.
    std::optional<std::string> first(const std::string& attribute) const;
};

// One change of a modify or an add. Binary values are sent as they are (a security
// descriptor); text values as UTF-8.
struct DirectoryChange {
    enum class Op { add, remove, replace };
    Op op = Op::replace;
    std::wstring attribute;
    std::vector<std::string> values;
    bool binary = false;
};

// Where to bind: a server named by policy, else the locator's answer for this computer's
// domain (the PDC emulator when asked for).
enum class DcRole { any, pdc };
struct DirectoryServerChoice {
    std::wstring server;  // a DNS name; empty: ask the locator
    DcRole role = DcRole::any;
};

// Explicit credentials for the Negotiate bind. Honoured only under Wine, which has no
// computer account to bind as: tests give a test computer account's (or a test user's)
// name and password here. On Windows the bind always uses the process's own identity.
struct DirectoryTestCredentials {
    std::wstring domain;
    std::wstring user;
    std::wstring password;
};
class TestOnlyScopedDirectoryCredentials : public ScopedOverride<std::optional<DirectoryTestCredentials>> {
public:
    explicit TestOnlyScopedDirectoryCredentials(DirectoryTestCredentials credentials);
};
// The environment variable a test process hands those credentials over in, for the service
// program run under Wine: "DOMAIN\name:password". Ignored on Windows.
inline constexpr wchar_t kTestOnlyDirectoryCredentialsVariable[] = L"KIV_TESTONLY_DIRECTORY_CREDENTIALS";

class DirectoryConnection {
public:
    ~DirectoryConnection();
    DirectoryConnection(const DirectoryConnection&) = delete;
    DirectoryConnection& operator=(const DirectoryConnection&) = delete;

    // Finds the server, connects within `timeout_ms` and binds. Null with the reason in
    // `outcome` when any step fails.
    static std::unique_ptr<DirectoryConnection> open(const DirectoryServerChoice& choice, unsigned timeout_ms,
                                                     DirectoryOutcome& outcome);

    const std::wstring& server() const { return server_; }

    // A base search on `dn` for these attributes. With `with_security`, also the object's
    // owner, group and DACL (nTSecurityDescriptor, in `binary`). It waits at most `wait_ms`
    // for the answer (0: the time limit the connection was opened with).
    DirectoryOutcome read(const std::wstring& dn, const std::vector<std::wstring>& attributes, DirectoryObject& object,
                          bool with_security = false, unsigned wait_ms = 0);
    // The DNs of the objects directly under `dn` whose objectClass is `object_class`.
    DirectoryOutcome list_children(const std::wstring& dn, const std::wstring& object_class,
                                   std::vector<std::wstring>& children);
    // One page (at most `page_size` objects) of the objects directly under `dn` that `filter`
    // finds. `cookie` empty asks for the first page; on return it names the next one, and is
    // empty after the last. A listing never holds more than one page at a time.
    DirectoryOutcome list_page(const std::wstring& dn, const std::wstring& filter,
                               const std::vector<std::wstring>& attributes, unsigned page_size, std::string& cookie,
                               std::vector<std::pair<std::wstring, DirectoryObject>>& found);
    // Every object anywhere under `base` that `filter` finds, for lookups of a bounded set.
    DirectoryOutcome search_all(const std::wstring& base, const std::wstring& filter,
                                const std::vector<std::wstring>& attributes,
                                std::vector<std::pair<std::wstring, DirectoryObject>>& found);
    // The first object anywhere under `base` that `filter` finds (its DN), for lookups by
    // name or SID.
    DirectoryOutcome find_one(const std::wstring& base, const std::wstring& filter,
                              const std::vector<std::wstring>& attributes, std::wstring& dn, DirectoryObject& object);
    // Changes sent as one modify. A change of nTSecurityDescriptor writes the owner, group
    // and DACL only.
    DirectoryOutcome modify(const std::wstring& dn, const std::vector<DirectoryChange>& changes);
    DirectoryOutcome add(const std::wstring& dn, const std::vector<DirectoryChange>& attributes);
    DirectoryOutcome remove(const std::wstring& dn);
    // The integer `attribute` goes from the values read (`expected`, every one of them; empty:
    // none yet) to `desired` in one modify that deletes exactly those values and adds the new
    // one: if anyone changed them since, the delete fails, nothing is written and the answer
    // is `conflict`. With none read it only adds, which fails as well when another writer
    // added the same value first.
    DirectoryOutcome swap_integer(const std::wstring& dn, const std::wstring& attribute,
                                  const std::vector<long long>& expected, long long desired);

    // The naming context of the domain (defaultNamingContext of the root DSE).
    DirectoryOutcome default_naming_context(std::wstring& dn);
    // The SIDs of the groups the server counts the bound identity in (tokenGroups of the root
    // entry): the directory's own view, which is what its access checks use.
    DirectoryOutcome token_groups(std::vector<std::string>& sids);
    // Any one-valued attribute of the root DSE (schemaNamingContext, ...).
    DirectoryOutcome root_dse_value(const std::wstring& attribute, std::wstring& value);

private:
    struct Page {
        unsigned size;
        std::string cookie;
    };
    DirectoryConnection(void* ldap, std::wstring server) : ldap_(ldap), server_(std::move(server)) {}
    DirectoryOutcome search(const std::wstring& base, unsigned long scope, const std::wstring& filter,
                            const std::vector<std::wstring>& attributes, bool with_security,
                            std::vector<std::pair<std::wstring, DirectoryObject>>& found, unsigned long size_limit,
                            Page* page = nullptr, unsigned wait_ms = 0);

    void* ldap_;  // LDAP*, kept out of this header
    std::wstring server_;
};

// A value for an LDAP filter, its special characters escaped (RFC 4515): a login typed
// at the logon screen must never widen a search.
std::wstring ldap_filter_value(const std::wstring& text);

// Whom a bind of this process is made as (DOMAIN\name), for records' "enrolled_by".
std::string bound_identity();

// "S-1-5-..." for the binary objectSid value of a directory object; empty when it is not one.
std::string sid_text_from_binary(const std::string& bytes);

}  // namespace kiv
