/*
 * Speaks LDAP to a domain controller through wldap32, bound with Negotiate and with signing and
 * sealing asked for. DirectoryConnection::open picks a server, sets the options, connects and
 * binds, in that order; the object then owns the handle until it is destroyed. The reading methods
 * go through search, which copies the server's answer into plain strings under lower-case
 * attribute names. Writes go through ChangeList, which lays out the buffers the API points into.
 * Results come back as a DirectoryOutcome: a coarse status, the raw code and the step that
 * produced it.
 */
#include "kiv/directory_client.h"

// clang-format off
#include <winldap.h>
#include <winber.h>
#include <dsgetdc.h>
#include <lm.h>
#include <sddl.h>
#define SECURITY_WIN32
#include <secext.h>
// clang-format on

#include <cstdio>
#include <mutex>
#include <utility>

#include "kiv/secret.h"
#include "kiv/text.h"
#include "kiv/wine.h"

namespace kiv {

namespace {

// Guards credentials_slot; both are built on first use, so they do not depend on the order in
// which static objects are set up.
std::mutex& credentials_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<DirectoryTestCredentials>& credentials_slot() {
    static std::optional<DirectoryTestCredentials> slot;
    return slot;
}

// "DOMAIN\name:password" from the environment; the password may hold any character.
std::optional<DirectoryTestCredentials> credentials_from_environment() {
    wchar_t buffer[512];
    const DWORD length = ::GetEnvironmentVariableW(kTestOnlyDirectoryCredentialsVariable, buffer, 512);
    // A length of 512 or more is the size the variable would need, not a count of characters
    // written, so the buffer holds nothing usable then.
    if (length == 0 || length >= 512) return std::nullopt;
    std::wstring text(buffer, length);
    SecureZeroMemory(buffer, sizeof buffer);
    const std::size_t slash = text.find(L'\\');
    // The search starts at the backslash and takes the first colon after it, so later colons
    // belong to the password: LAB\ann:p:q gives LAB, ann and p:q.
    const std::size_t colon = text.find(L':', slash == std::wstring::npos ? 0 : slash);
    if (slash == std::wstring::npos || colon == std::wstring::npos) return std::nullopt;
    DirectoryTestCredentials credentials{text.substr(0, slash), text.substr(slash + 1, colon - slash - 1),
                                         text.substr(colon + 1)};
    wipe(text);
    return credentials;
}

// Only under Wine: on Windows a planted variable or a forgotten override must never change
// whom the service binds as.
std::optional<DirectoryTestCredentials> test_credentials() {
    // Asked once per process. An override in the slot comes before the environment, and the lock
    // is released before the environment is read.
    static const bool under_wine = running_under_wine();
    if (!under_wine) return std::nullopt;
    {
        std::lock_guard<std::mutex> lock(credentials_mutex());
        if (credentials_slot()) return credentials_slot();
    }
    return credentials_from_environment();
}

// Folds LDAP codes into the few cases callers tell apart. Refused credentials and a demand for
// stronger authentication count as unreachable, like a server that is down: no usable session came
// of it. Conflict is not produced here; swap_integer sets it itself.
DirectoryStatus status_of(ULONG code) {
    switch (code) {
        case LDAP_SUCCESS:
            return DirectoryStatus::ok;
        case LDAP_NO_SUCH_OBJECT:
            return DirectoryStatus::no_such_object;
        case LDAP_ALREADY_EXISTS:
            return DirectoryStatus::exists;
        case LDAP_INSUFFICIENT_RIGHTS:
            return DirectoryStatus::denied;
        case LDAP_SERVER_DOWN:
        case LDAP_TIMEOUT:
        case LDAP_TIMELIMIT_EXCEEDED:
        case LDAP_CONNECT_ERROR:
        case LDAP_UNAVAILABLE:
        case LDAP_BUSY:
        case LDAP_INVALID_CREDENTIALS:
        case LDAP_STRONG_AUTH_REQUIRED:
        case LDAP_AUTH_UNKNOWN:
            return DirectoryStatus::unreachable;
        default:
            return DirectoryStatus::failed;
    }
}

DirectoryOutcome outcome(ULONG code, const char* what) { return DirectoryOutcome{status_of(code), code, what}; }

LDAP* handle(void* ldap) { return static_cast<LDAP*>(ldap); }

// Owner, group and DACL: the parts of a security descriptor that are ours to read and set
// (the SACL needs a privilege the service does not use).
// Writes set the DACL alone: the owner stays whoever created the object (setting another
// one needs rights an enrolment account does not have).
constexpr wchar_t kSdFlagsOid[] = L"1.2.840.113556.1.4.801";
enum class SdParts : char { dacl = 0x04, owner_group_dacl = 0x07 };

// The control that tells the server which parts of a security descriptor are meant. `list` and
// `bv_val` point into the object itself, so it must not be copied or moved and must outlive the
// call that uses it.
struct SdFlagsControl {
    LDAPControlW control{};
    PLDAPControlW list[2] = {&control, nullptr};
    char value[5] = {0x30, 0x03, 0x02, 0x01, 0x07};
    explicit SdFlagsControl(SdParts parts) {
        // The last byte carries the chosen parts, replacing the initial value.
        value[4] = static_cast<char>(parts);
        control.ldctl_oid = const_cast<PWCHAR>(kSdFlagsOid);
        control.ldctl_value.bv_len = sizeof value;
        control.ldctl_value.bv_val = value;
        // Critical: a server that does not know the control has to refuse the request instead of
        // ignoring the restriction.
        control.ldctl_iscritical = TRUE;
    }
};

// The wire form of a list of changes; owns every buffer the LDAPModW array points into.
class ChangeList {
public:
    // Works in two passes, because a short string keeps its characters inside the string object:
    // moving a Mod into the vector would leave pointers taken earlier aimed at the old place. For
    // the same reason a finished ChangeList must not be copied.
    explicit ChangeList(const std::vector<DirectoryChange>& changes) {
        mods_.reserve(changes.size());
        for (const DirectoryChange& change : changes) {
            Mod mod;
            mod.name = change.attribute;
            for (const std::string& value : change.values) mod.bytes.push_back(value);
            mods_.push_back(std::move(mod));
        }
        // Pointers only once every buffer stays where it is.
        for (std::size_t i = 0; i < mods_.size(); ++i) {
            Mod& mod = mods_[i];
            for (std::string& bytes : mod.bytes) {
                berval value{};
                value.bv_len = static_cast<ULONG>(bytes.size());
                value.bv_val = bytes.data();
                mod.bervals.push_back(value);
            }
            // Taken only after the last berval is in, since a growing vector moves its elements.
            for (berval& value : mod.bervals) mod.pointers.push_back(&value);
            mod.pointers.push_back(nullptr);
            const DirectoryChange::Op op = changes[i].op;
            // BVALUES sends each value with its length, so descriptors and other values containing
            // zero bytes arrive whole.
            mod.entry.mod_op = LDAP_MOD_BVALUES | (op == DirectoryChange::Op::add      ? LDAP_MOD_ADD
                                                   : op == DirectoryChange::Op::remove ? LDAP_MOD_DELETE
                                                                                       : LDAP_MOD_REPLACE);
            mod.entry.mod_type = mod.name.data();
            mod.entry.mod_vals.modv_bvals = mod.pointers.data();
            list_.push_back(&mod.entry);
            // The attribute name must be spelled exactly like this, case included, for modify and
            // add to attach the descriptor control.
            if (changes[i].attribute == L"nTSecurityDescriptor") security_ = true;
        }
        list_.push_back(nullptr);
    }
    // Wipes the copies held here, as record values can contain secrets such as a bot token.
    ~ChangeList() {
        for (Mod& mod : mods_) {
            for (std::string& bytes : mod.bytes) wipe(bytes);
        }
    }
    // The array ends with a null pointer and is valid only while this object lives.
    LDAPModW** get() { return list_.data(); }
    bool touches_security() const { return security_; }

private:
    struct Mod {
        std::wstring name;
        std::vector<std::string> bytes;
        std::vector<berval> bervals;
        std::vector<berval*> pointers;
        LDAPModW entry{};
    };
    std::vector<Mod> mods_;
    std::vector<LDAPModW*> list_;
    bool security_ = false;
};

// Asks the Windows locator for a controller of the computer's own domain, the primary one when the
// role is pdc. Returns an empty name and fills `result` on failure; on success `result` is left
// alone.
std::wstring locate(DcRole role, DirectoryOutcome& result) {
    ULONG flags = DS_DIRECTORY_SERVICE_REQUIRED | DS_RETURN_DNS_NAME;
    if (role == DcRole::pdc) flags |= DS_PDC_REQUIRED;
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    const DWORD error = ::DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, flags, &info);
    if (error != ERROR_SUCCESS || info == nullptr || info->DomainControllerName == nullptr) {
        if (info != nullptr) ::NetApiBufferFree(info);
        // The number here is a Win32 error, not an LDAP code; "locator" in the outcome tells the
        // two apart.
        result = DirectoryOutcome{DirectoryStatus::unreachable, error, "locator"};
        return {};
    }
    // The name comes with leading backslashes, which ldap_initW does not take: \\dc1 becomes dc1.
    std::wstring name = info->DomainControllerName;
    ::NetApiBufferFree(info);
    while (!name.empty() && name.front() == L'\\') name.erase(name.begin());
    return name;
}

}  // namespace

std::string DirectoryOutcome::text() const {
    // Indexed by the status's number, so the order must follow DirectoryStatus. A modify without
    // rights reads "denied (ldap 0x32 at modify)".
    static const char* const kNames[] = {"ok",     "no such object", "conflict", "exists",
                                         "denied", "unreachable",    "failed"};
    char code[16];
    std::snprintf(code, sizeof code, "0x%lx", ldap_code);
    return std::string(kNames[static_cast<int>(status)]) + " (ldap " + code + " at " + what + ")";
}

// Looks in `values` alone, not in `binary`, and needs the lower-case name search stores. An
// attribute present without values counts as absent.
std::optional<std::string> DirectoryObject::first(const std::string& attribute) const {
    const auto found = values.find(attribute);
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second.front();
}

// Fills the slot test_credentials consults first, handing over the mutex under which it is read.
TestOnlyScopedDirectoryCredentials::TestOnlyScopedDirectoryCredentials(DirectoryTestCredentials credentials)
    : ScopedOverride(credentials_slot(), std::move(credentials), &credentials_mutex()) {}

DirectoryConnection::~DirectoryConnection() {
    if (ldap_ != nullptr) ::ldap_unbind(handle(ldap_));
}

// Returns null with the failing step in `result`, or a bound connection with `result` ok. The
// options come before ldap_connect and the bind because protocol version, signing and sealing have
// to be settled by the time the session is negotiated.
std::unique_ptr<DirectoryConnection> DirectoryConnection::open(const DirectoryServerChoice& choice, unsigned timeout_ms,
                                                               DirectoryOutcome& result) {
    std::wstring server = choice.server;
    if (server.empty()) {
        server = locate(choice.role, result);
        if (server.empty()) return nullptr;
    }
    LDAP* ld = ::ldap_initW(server.data(), LDAP_PORT);
    if (ld == nullptr) {
        result = outcome(::LdapGetLastError(), "init");
        // The library may report no error although it gave no handle; a null connection must not
        // come with an ok status.
        if (result.ok()) result.status = DirectoryStatus::unreachable;
        return nullptr;
    }
    // From here the connection owns the handle, so each early return below unbinds it.
    std::unique_ptr<DirectoryConnection> connection(new DirectoryConnection(ld, server));
    ULONG version = LDAP_VERSION3;
    ::ldap_set_optionW(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Referrals would send the bind, and the computer account's proof, to another server.
    ::ldap_set_optionW(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // The name is the server itself: no DNS SRV walk behind our back.
    ::ldap_set_optionW(ld, LDAP_OPT_AREC_EXCLUSIVE, LDAP_OPT_ON);
    // Rounded up to whole seconds: 1500 ms gives 2, and 200 ms gives 1 where plain division would
    // give 0, which LDAP reads as no limit.
    ULONG seconds = (timeout_ms + 999) / 1000;
    ::ldap_set_optionW(ld, LDAP_OPT_TIMELIMIT, &seconds);
    // Nothing of a record travels readable or alterable on the wire. Wine's wldap32 has no
    // such options (it answers "not supported") and always asks its Negotiate bind for
    // integrity and privacy; on Windows a refusal ends the attempt.
    for (const auto& option : {std::make_pair(LDAP_OPT_SIGN, "signing"), std::make_pair(LDAP_OPT_ENCRYPT, "sealing")}) {
        const ULONG set = ::ldap_set_optionW(ld, option.first, LDAP_OPT_ON);
        if (set == LDAP_SUCCESS || (set == LDAP_NOT_SUPPORTED && running_under_wine())) continue;
        result = outcome(set, option.second);
        return nullptr;
    }
    ULONG code = LDAP_SUCCESS;
    // Seconds and microseconds: 2500 ms becomes 2 and 500000.
    l_timeval timeout{static_cast<LONG>(timeout_ms / 1000), static_cast<LONG>((timeout_ms % 1000) * 1000)};
    // ldap_initW opens no connection yet; connecting explicitly lets the caller's timeout bound
    // this step instead of leaving it to the bind.
    code = ::ldap_connect(ld, &timeout);
    if (code != LDAP_SUCCESS) {
        result = outcome(code, "connect");
        // Whatever the code, a failed connect is reported as unreachable; the code itself stays in
        // the outcome for the log. The bind below does the same.
        result.status = DirectoryStatus::unreachable;
        return nullptr;
    }
    std::optional<DirectoryTestCredentials> credentials = test_credentials();
    if (credentials) {
        SEC_WINNT_AUTH_IDENTITY_W identity{};
        // The identity borrows the strings' buffers, so `credentials` must stay alive and
        // unchanged until the bind returns. Lengths are in characters, without a terminator.
        identity.User = reinterpret_cast<unsigned short*>(credentials->user.data());
        identity.UserLength = static_cast<unsigned long>(credentials->user.size());
        identity.Domain = reinterpret_cast<unsigned short*>(credentials->domain.data());
        identity.DomainLength = static_cast<unsigned long>(credentials->domain.size());
        identity.Password = reinterpret_cast<unsigned short*>(credentials->password.data());
        identity.PasswordLength = static_cast<unsigned long>(credentials->password.size());
        identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
        code = ::ldap_bind_sW(ld, nullptr, reinterpret_cast<PWCHAR>(&identity), LDAP_AUTH_NEGOTIATE);
        // Wiped before the result is looked at, so that a failed bind clears it too.
        wipe(credentials->password);
    } else {
        // With no identity given, Negotiate uses the logon of the calling thread or process.
        code = ::ldap_bind_sW(ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE);
    }
    if (code != LDAP_SUCCESS) {
        result = outcome(code, "bind");
        result.status = DirectoryStatus::unreachable;
        return nullptr;
    }
    result = DirectoryOutcome{DirectoryStatus::ok, 0, "bind"};
    return connection;
}

// The one place that runs a search; the other reading methods choose scope, filter and limits.
// Results are appended to `found`, which is not cleared first. `page` may be null for an unpaged
// search, and `wait_ms` of 0 means the connection's own time limit.
DirectoryOutcome DirectoryConnection::search(const std::wstring& base, unsigned long scope, const std::wstring& filter,
                                             const std::vector<std::wstring>& attributes, bool with_security,
                                             std::vector<std::pair<std::wstring, DirectoryObject>>& found,
                                             unsigned long size_limit, Page* page, unsigned wait_ms) {
    LDAP* ld = handle(ldap_);
    // The API wants writable strings, hence the copies. Pointers are taken only after the last
    // name is in the vector, because adding one may move the others.
    std::vector<std::wstring> names = attributes;
    if (with_security) names.push_back(L"nTSecurityDescriptor");
    std::vector<PWCHAR> list;
    for (std::wstring& name : names) list.push_back(name.data());
    list.push_back(nullptr);
    SdFlagsControl sd_flags(SdParts::owner_group_dacl);
    std::wstring base_copy = base;
    std::wstring filter_copy = filter;
    LDAPMessage* message = nullptr;
    ULONG seconds = 0;
    ::ldap_get_optionW(ld, LDAP_OPT_TIMELIMIT, &seconds);
    // The limit open stored, or 10 seconds when it is 0, so that a search does not wait without
    // end. A `wait_ms` from the caller replaces it.
    l_timeval timeout{static_cast<LONG>(seconds == 0 ? 10 : seconds), 0};
    if (wait_ms > 0) timeout = l_timeval{static_cast<LONG>(wait_ms / 1000), static_cast<LONG>((wait_ms % 1000) * 1000)};
    // A paged search asks for one page after the cookie of the last (the simple paged results
    // control); the server's answer carries the cookie of the next, empty after the last page.
    PLDAPControlW page_control = nullptr;
    if (page != nullptr) {
        // An empty cookie asks for the first page.
        berval cookie{static_cast<ULONG>(page->cookie.size()), page->cookie.data()};
        const ULONG made = ::ldap_create_page_controlW(ld, page->size, &cookie, TRUE, &page_control);
        if (made != LDAP_SUCCESS) return outcome(made, "page control");
    }
    // Frees the page control on each way out; a null control, as in an unpaged search, is skipped.
    struct ControlGuard {
        PLDAPControlW c;
        ~ControlGuard() {
            if (c) ::ldap_control_freeW(c);
        }
    } control_guard{page_control};
    PLDAPControlW page_list[2] = {page_control, nullptr};
    // Only one list is sent, and paging comes first. list_page, which supplies the page, does not
    // ask for the security descriptor, so it needs no second control.
    PLDAPControlW* controls = page != nullptr ? page_list : with_security ? sd_flags.list : nullptr;
    const ULONG code = ::ldap_search_ext_sW(ld, base_copy.data(), scope, filter_copy.data(), list.data(), 0, controls,
                                            nullptr, &timeout, size_limit, &message);
    // A failed search can still hand back a message, so it is released whatever the code says.
    struct MessageGuard {
        LDAPMessage* m;
        ~MessageGuard() {
            if (m) ::ldap_msgfree(m);
        }
    } guard{message};
    if (page != nullptr && code == LDAP_SUCCESS) {
        // Cleared before parsing: if the answer carries no page control, the empty cookie ends the
        // caller's loop instead of fetching the same page again. After a failed search the old
        // cookie stays.
        page->cookie.clear();
        PLDAPControlW* returned = nullptr;
        ULONG result_code = 0;
        // FALSE keeps the message alive, as its entries are read below.
        if (::ldap_parse_resultW(ld, message, &result_code, nullptr, nullptr, nullptr, &returned, FALSE) ==
                LDAP_SUCCESS &&
            returned != nullptr) {
            ULONG total = 0;
            berval* next = nullptr;
            if (::ldap_parse_page_controlW(ld, returned, &total, &next) == LDAP_SUCCESS && next != nullptr) {
                if (next->bv_val != nullptr) page->cookie.assign(next->bv_val, next->bv_len);
                ::ber_bvfree(next);
            }
            ::ldap_controls_freeW(returned);
        }
    }
    // Reaching the size limit still delivers entries, so it is not an error here. The status
    // becomes ok while ldap_code keeps the limit's code, which is how a caller can tell the list
    // was cut short.
    if (code != LDAP_SUCCESS && code != LDAP_SIZELIMIT_EXCEEDED) return outcome(code, "search");
    for (LDAPMessage* entry = ::ldap_first_entry(ld, message); entry != nullptr; entry = ::ldap_next_entry(ld, entry)) {
        std::pair<std::wstring, DirectoryObject> item;
        if (PWCHAR dn = ::ldap_get_dnW(ld, entry)) {
            item.first = dn;
            ::ldap_memfreeW(dn);
        }
        BerElement* ber = nullptr;
        for (PWCHAR attribute = ::ldap_first_attributeW(ld, entry, &ber); attribute != nullptr;
             attribute = ::ldap_next_attributeW(ld, entry, ber)) {
            // LDAP names ignore case and the server may answer in its own spelling; lower case
            // gives the maps one key, which is why lookups use names like "tokengroups".
            std::wstring lower = attribute;
            for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
            // These two go to `binary`. tokenGroups holds raw SIDs as well but stays in `values`,
            // where token_groups reads it.
            const bool binary = lower == L"ntsecuritydescriptor" || lower == L"objectsid";
            std::vector<std::string>& values =
                binary ? item.second.binary[wide_to_utf8(lower)] : item.second.values[wide_to_utf8(lower)];
            if (berval** bervals = ::ldap_get_values_lenW(ld, entry, attribute)) {
                // Built from pointer and length, so zero bytes inside a value survive.
                for (berval** v = bervals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
                ::ldap_value_free_len(bervals);
            }
            ::ldap_memfreeW(attribute);
        }
        // 0 because the buffer behind it belongs to the message, which the guard frees.
        if (ber != nullptr) ::ber_free(ber, 0);
        found.push_back(std::move(item));
    }
    return DirectoryOutcome{DirectoryStatus::ok, code, "search"};
}

// Fetches one page of the objects directly below `dn`. Start with an empty cookie and call again
// with the one returned until it comes back empty; `found` grows with each call.
DirectoryOutcome DirectoryConnection::list_page(const std::wstring& dn, const std::wstring& filter,
                                                const std::vector<std::wstring>& attributes, unsigned page_size,
                                                std::string& cookie,
                                                std::vector<std::pair<std::wstring, DirectoryObject>>& found) {
    Page page{page_size, cookie};
    DirectoryOutcome result = search(dn, LDAP_SCOPE_ONELEVEL, filter, attributes, false, found, 0, &page);
    cookie = page.cookie;
    return result;
}

// Covers the base object and everything below it, with no size limit of our own; the server's may
// still apply.
DirectoryOutcome DirectoryConnection::search_all(const std::wstring& base, const std::wstring& filter,
                                                 const std::vector<std::wstring>& attributes,
                                                 std::vector<std::pair<std::wstring, DirectoryObject>>& found) {
    return search(base, LDAP_SCOPE_SUBTREE, filter, attributes, false, found, 0);
}

// Reads a single object by name. `object` is replaced only when one was found, so after a failure
// it still holds what it held before.
DirectoryOutcome DirectoryConnection::read(const std::wstring& dn, const std::vector<std::wstring>& attributes,
                                           DirectoryObject& object, bool with_security, unsigned wait_ms) {
    std::vector<std::pair<std::wstring, DirectoryObject>> found;
    DirectoryOutcome result =
        search(dn, LDAP_SCOPE_BASE, L"(objectClass=*)", attributes, with_security, found, 1, nullptr, wait_ms);
    if (!result.ok()) return result;
    // A search can succeed and return no entry; callers get the same status as for a name the
    // server does not know.
    if (found.empty()) return DirectoryOutcome{DirectoryStatus::no_such_object, LDAP_NO_SUCH_OBJECT, "search"};
    object = std::move(found.front().second);
    return result;
}

// Yields the names of direct children only, asking for cn merely to keep the answer small.
// `object_class` enters the filter as it stands, so it must be a plain class name.
DirectoryOutcome DirectoryConnection::list_children(const std::wstring& dn, const std::wstring& object_class,
                                                    std::vector<std::wstring>& children) {
    std::vector<std::pair<std::wstring, DirectoryObject>> found;
    DirectoryOutcome result =
        search(dn, LDAP_SCOPE_ONELEVEL, L"(objectClass=" + object_class + L")", {L"cn"}, false, found, 0);
    for (auto& item : found) children.push_back(std::move(item.first));
    return result;
}

// Searches the whole subtree. `dn` and `object` are written only on success. The filter is sent
// unchanged, so text typed by a user must pass through ldap_filter_value before it is put in.
DirectoryOutcome DirectoryConnection::find_one(const std::wstring& base, const std::wstring& filter,
                                               const std::vector<std::wstring>& attributes, std::wstring& dn,
                                               DirectoryObject& object) {
    std::vector<std::pair<std::wstring, DirectoryObject>> found;
    DirectoryOutcome result = search(base, LDAP_SCOPE_SUBTREE, filter, attributes, false, found, 2);
    if (!result.ok()) return result;
    if (found.empty()) return DirectoryOutcome{DirectoryStatus::no_such_object, LDAP_NO_SUCH_OBJECT, "search"};
    dn = std::move(found.front().first);
    object = std::move(found.front().second);
    return result;
}

// All changes travel in one LDAP modify, which the server applies completely or not at all;
// swap_integer depends on that.
DirectoryOutcome DirectoryConnection::modify(const std::wstring& dn, const std::vector<DirectoryChange>& changes) {
    ChangeList list(changes);
    // Limits a descriptor write to the DACL. It is sent only when a change touches the descriptor.
    SdFlagsControl sd_flags(SdParts::dacl);
    std::wstring target = dn;
    const ULONG code = ::ldap_modify_ext_sW(handle(ldap_), target.data(), list.get(),
                                            list.touches_security() ? sd_flags.list : nullptr, nullptr);
    return outcome(code, "modify");
}

DirectoryOutcome DirectoryConnection::add(const std::wstring& dn, const std::vector<DirectoryChange>& attributes) {
    std::vector<DirectoryChange> adds = attributes;
    // A new object can only be given values, so whatever operation the caller set is overridden,
    // in a copy.
    for (DirectoryChange& change : adds) change.op = DirectoryChange::Op::add;
    ChangeList list(adds);
    SdFlagsControl sd_flags(SdParts::dacl);
    std::wstring target = dn;
    const ULONG code = ::ldap_add_ext_sW(handle(ldap_), target.data(), list.get(),
                                         list.touches_security() ? sd_flags.list : nullptr, nullptr);
    return outcome(code, "add");
}

// LDAP deletes only objects without children; for one that has some the server refuses and the
// status is failed.
DirectoryOutcome DirectoryConnection::remove(const std::wstring& dn) {
    std::wstring target = dn;
    return outcome(::ldap_delete_ext_sW(handle(ldap_), target.data(), nullptr, nullptr), "delete");
}

// Compare and swap on the server: with {100} expected and 101 desired, one modify deletes 100 and
// adds 101. If another writer has replaced 100 meanwhile, the delete fails, nothing is written and
// the answer is conflict.
DirectoryOutcome DirectoryConnection::swap_integer(const std::wstring& dn, const std::wstring& attribute,
                                                   const std::vector<long long>& expected, long long desired) {
    std::vector<DirectoryChange> changes;
    // With nothing expected the removal is left out, because a delete without values means the
    // whole attribute in LDAP.
    if (!expected.empty()) {
        DirectoryChange removal{DirectoryChange::Op::remove, attribute, {}, false};
        for (long long value : expected) removal.values.push_back(std::to_string(value));
        changes.push_back(std::move(removal));
    }
    changes.push_back({DirectoryChange::Op::add, attribute, {std::to_string(desired)}, false});
    DirectoryOutcome result = modify(dn, changes);
    // The old value was gone (someone else swapped first), or there was a value where we saw
    // none: either way another writer came first.
    if (result.ldap_code == LDAP_NO_SUCH_ATTRIBUTE || result.ldap_code == LDAP_ATTRIBUTE_OR_VALUE_EXISTS ||
        result.ldap_code == LDAP_CONSTRAINT_VIOLATION) {
        result.status = DirectoryStatus::conflict;
    }
    return result;
}

DirectoryOutcome DirectoryConnection::default_naming_context(std::wstring& dn) {
    return root_dse_value(L"defaultNamingContext", dn);
}

// Reads one attribute of the root DSE, the server's description of itself, found under the empty
// name. `value` changes only on success.
DirectoryOutcome DirectoryConnection::root_dse_value(const std::wstring& attribute, std::wstring& value) {
    DirectoryObject root;
    DirectoryOutcome result = read(L"", {attribute}, root);
    if (!result.ok()) return result;
    std::wstring lower = attribute;
    for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
    const std::optional<std::string> context = root.first(wide_to_utf8(lower));
    // The read went well but the attribute was not in the answer, so there is no LDAP error code
    // to pass on.
    if (!context) return DirectoryOutcome{DirectoryStatus::failed, 0, "root DSE"};
    value = utf8_to_wide(*context);
    return result;
}

// On the root DSE, tokenGroups lists the SIDs the server put in the bound caller's token, so this
// answers for whoever open bound as. Values that are not a well-formed SID are left out, and
// `sids` is appended to.
DirectoryOutcome DirectoryConnection::token_groups(std::vector<std::string>& sids) {
    DirectoryObject root;
    DirectoryOutcome result = read(L"", {L"tokenGroups"}, root);
    if (!result.ok()) return result;
    for (const std::string& bytes : root.values["tokengroups"]) {
        std::string sid = sid_text_from_binary(bytes);
        if (!sid.empty()) sids.push_back(std::move(sid));
    }
    return result;
}

// Escapes the characters that have a meaning in a search filter, so the text matches literally:
// a*(b becomes a\2a\28b.
std::wstring ldap_filter_value(const std::wstring& text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'*' || c == L'(' || c == L')' || c == L'\\' || c == 0) {
            // Room for the backslash, two hex digits and the terminator.
            wchar_t hex[4];
            swprintf(hex, 4, L"\\%02x", static_cast<unsigned>(c));
            escaped += hex;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Names whom open would bind as, worked out locally without asking the server: the test
// credentials when there are any, else the current Windows user as DOMAIN\name.
std::string bound_identity() {
    if (std::optional<DirectoryTestCredentials> credentials = test_credentials()) {
        wipe(credentials->password);
        return wide_to_utf8(credentials->domain + L"\\" + credentials->user);
    }
    wchar_t name[512];
    ULONG size = 512;
    if (::GetUserNameExW(NameSamCompatible, name, &size)) return wide_to_utf8(std::wstring(name, size));
    return "unknown";
}

std::string sid_text_from_binary(const std::string& bytes) {
    // 8 bytes is a SID without sub-authorities; anything shorter cannot be passed to IsValidSid.
    if (bytes.size() < 8 || !::IsValidSid(const_cast<char*>(bytes.data()))) return {};
    // The SID's own count decides its length: five sub-authorities make 8 + 5 * 4 = 28 bytes.
    // Truncated values and trailing bytes are both refused before the conversion reads the whole
    // SID.
    if (::GetLengthSid(const_cast<char*>(bytes.data())) != bytes.size()) return {};
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<char*>(bytes.data()), &text)) return {};
    std::string result = wide_to_utf8(text);
    ::LocalFree(text);
    return result;
}

}  // namespace kiv
