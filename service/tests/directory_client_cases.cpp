// The LDAP client against a real domain controller (Samba's, started by dc_fixture.py, which
// sets the KIV_DC_* variables). Under Wine the Negotiate bind takes explicit credentials.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "auth_core.h"
#include "core_test_support.h"
#include "kiv/directory_record.h"
#include "kiv/account_lookup.h"
#include "kiv/directory_client.h"
#include "kiv/identity.h"
#include "kiv/text.h"

namespace kiv {
namespace {

// getenv gives null for an unset variable, and building text from null would be undefined, so that
// case becomes an empty string. Callers cannot tell unset from empty.
std::wstring env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? utf8_to_wide(value) : std::wstring();
}

DirectoryServerChoice dc() { return DirectoryServerChoice{env("KIV_DC_HOST"), DcRole::any}; }

// The password is named by its variable rather than passed in, which keeps the secret in the
// environment. Machine accounts are given with their trailing dollar, as in HOST1$.
DirectoryTestCredentials account(const std::wstring& user, const char* password_variable) {
    return DirectoryTestCredentials{env("KIV_DC_DOMAIN"), user, env(password_variable)};
}

// The credentials are in force just while this function runs: the scope ends after open has
// returned, so the bind must take place inside open. That lets one test hold an administrator's
// and a plain user's connection side by side.
std::unique_ptr<DirectoryConnection> connect_as(const DirectoryTestCredentials& who, DirectoryOutcome& outcome) {
    TestOnlyScopedDirectoryCredentials scope(who);
    return DirectoryConnection::open(dc(), 5000, outcome);
}

// A failed bind is recorded with its reason, but the function still returns, because ASSERT cannot
// be used where a value is returned. Callers must therefore check the pointer before using it.
std::unique_ptr<DirectoryConnection> admin() {
    DirectoryOutcome outcome;
    auto connection = connect_as(account(L"Administrator", "KIV_DC_ADMIN_PASSWORD"), outcome);
    EXPECT_TRUE(outcome.ok()) << outcome.text();
    return connection;
}

// Owner, group and DACL as bytes, from text that names every SID outright (this machine is
// no member of the test domain, so SDDL's domain aliases would mean nothing here).
std::string descriptor(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    // On failure there is no block to free, and the empty result tells the caller that the text
    // was not a valid descriptor.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, &size)) return {};
    // The conversion yields one self-relative block, so copying it by length takes all of it, zero
    // bytes included. The copy has to be made before LocalFree releases the block.
    std::string bytes(static_cast<const char*>(sd), size);
    ::LocalFree(sd);
    return bytes;
}

// The tests share one container, made once for the suite through an administrator's connection.
// The setup learns the naming context and the domain SID from the server, keeps them in the static
// strings, and the tests then build their own record names and descriptors from those. Record
// names differ between tests, so they do not collide. Nothing in the class removes the container,
// and the add in the setup must succeed, so the suite expects a directory that does not hold it
// yet.
class DirectoryClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto connection = admin();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->default_naming_context(naming_context_).ok());
        DirectoryObject domain;
        ASSERT_TRUE(connection->read(naming_context_, {L"objectSid"}, domain).ok());
        // Attributes are asked for in their usual spelling but filed under lower-case names, hence
        // objectSid and then objectsid. The value is raw bytes, so it is taken from binary and
        // turned into text; at(0) throws if no value came back.
        domain_sid_ = utf8_to_wide(sid_text_from_binary(domain.binary["objectsid"].at(0)));
        ASSERT_FALSE(domain_sid_.empty());
        container_ = L"CN=ClientCases,CN=Program Data," + naming_context_;
        // RID 512 is the Domain Admins group in an Active Directory domain: S-1-5-21-1-2-3 gives
        // S-1-5-21-1-2-3-512.
        const std::wstring domain_admins = domain_sid_ + L"-512";
        // P cuts the DACL off from entries inherited from above, and the one entry grants full
        // control to the domain's administrators. CI passes that entry on to records created below
        // without a descriptor of their own.
        const std::string sd =
            descriptor(L"O:" + domain_admins + L"G:" + domain_admins + L"D:PAI(A;CI;GA;;;" + domain_admins + L")");
        ASSERT_FALSE(sd.empty());
        // The descriptor is part of the add itself, so the container does not exist for a moment
        // with default rights. The final true goes with the value that is raw bytes; the text
        // value has false.
        DirectoryOutcome made =
            connection->add(container_, {{DirectoryChange::Op::add, L"objectClass", {"container"}, false},
                                         {DirectoryChange::Op::add, L"nTSecurityDescriptor", {sd}, true}});
        ASSERT_TRUE(made.ok()) << made.text();
    }

    // The name goes into the DN without escaping, so it must not hold a comma or another character
    // that is special there. The names used here and the text of a SID meet that.
    std::wstring record(const std::wstring& name) const { return L"CN=" + name + L"," + container_; }

    // A failed ASSERT leaves this helper but not the test that called it; the failure is recorded
    // and the caller goes on.
    void make_record(DirectoryConnection& connection, const std::wstring& dn, const std::string& settings,
                     const std::string& integer) {
        std::vector<DirectoryChange> attributes = {
            {DirectoryChange::Op::add, L"objectClass", {"msDS-App-Configuration"}, false},
            {DirectoryChange::Op::add, L"msDS-Settings", {settings}, false}};
        // Empty text leaves the attribute out altogether, which is how the swap test gets a record
        // that has no value yet. That is different from a stored "0".
        if (!integer.empty()) attributes.push_back({DirectoryChange::Op::add, L"msDS-Integer", {integer}, false});
        const DirectoryOutcome made = connection.add(dn, attributes);
        ASSERT_TRUE(made.ok()) << made.text();
    }

    static std::wstring naming_context_;
    static std::wstring domain_sid_;
    static std::wstring container_;
};
std::wstring DirectoryClient::naming_context_;
std::wstring DirectoryClient::domain_sid_;
std::wstring DirectoryClient::container_;

// The suffix spoils an otherwise right password: HOST1$ binds with its own secret and must fail
// once "x" is appended. A wrong secret and an unknown user are both expected as unreachable, the
// same status as for a missing server.
TEST_F(DirectoryClient, BindsWithNegotiateOnlyWithTheRightSecret) {
    struct Case {
        const wchar_t* user;
        const char* password_variable;
        std::wstring password_suffix;
        DirectoryStatus expected;
    };
    const Case cases[] = {
        {L"HOST1$", "KIV_DC_HOST1_PASSWORD", L"", DirectoryStatus::ok},
        {L"HOST2$", "KIV_DC_HOST2_PASSWORD", L"", DirectoryStatus::ok},
        {L"HOST1$", "KIV_DC_HOST1_PASSWORD", L"x", DirectoryStatus::unreachable},
        {L"plainuser", "KIV_DC_USER_PLAINUSER_PASSWORD", L"", DirectoryStatus::ok},
        {L"nosuchuser", "KIV_DC_USER_PLAINUSER_PASSWORD", L"", DirectoryStatus::unreachable},
    };
    for (const Case& c : cases) {
        DirectoryTestCredentials who = account(c.user, c.password_variable);
        who.password += c.password_suffix;
        DirectoryOutcome outcome;
        auto connection = connect_as(who, outcome);
        EXPECT_EQ(outcome.status, c.expected) << wide_to_utf8(c.user) << ": " << outcome.text();
        // A connection comes back exactly when the status is ok; one without the other fails the
        // row.
        EXPECT_EQ(connection != nullptr, c.expected == DirectoryStatus::ok);
        if (connection) {
            // A pointer alone does not prove a working bind, so a query goes over the new
            // connection and must give the context the administrator read in the setup.
            std::wstring context;
            EXPECT_TRUE(connection->default_naming_context(context).ok());
            EXPECT_EQ(context, naming_context_);
        }
    }
}

TEST_F(DirectoryClient, AServerThatIsNotThereIsUnreachable) {
    // The scope is held here for both attempts because connect_as goes to the real controller. The
    // credentials are valid ones, so the failure can be laid to the server.
    TestOnlyScopedDirectoryCredentials scope(account(L"HOST1$", "KIV_DC_HOST1_PASSWORD"));
    for (const wchar_t* server : {L"nohost.kivtest.lan", L"127.0.0.2"}) {
        DirectoryOutcome outcome;
        EXPECT_FALSE(DirectoryConnection::open(DirectoryServerChoice{server, DcRole::any}, 2000, outcome));
        EXPECT_EQ(outcome.status, DirectoryStatus::unreachable) << outcome.text();
    }
}

TEST_F(DirectoryClient, ABaseSearchReadsEveryValueAsWritten) {
    auto connection = admin();
    ASSERT_TRUE(connection);
    // Text beyond ASCII and a quote survive the round trip byte for byte.
    const std::string settings = "{\"chat\":\"12345\",\"by\":\"\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0 \\\"x\\\"\"}";
    make_record(*connection, record(L"read-1"), settings, "7");
    DirectoryObject object;
    const DirectoryOutcome read = connection->read(record(L"read-1"), {L"msDS-Settings", L"msDS-Integer"}, object);
    ASSERT_TRUE(read.ok()) << read.text();
    // The whole list is compared, so a second value or a changed byte fails as well. The key is in
    // lower case although the attribute was asked for as msDS-Settings.
    ASSERT_EQ(object.values["msds-settings"], std::vector<std::string>{settings});
    EXPECT_EQ(object.first("msds-integer"), std::optional<std::string>("7"));

    // A missing record has a status of its own; it is not reported as a successful read with no
    // values.
    DirectoryObject none;
    EXPECT_EQ(connection->read(record(L"no-such-record"), {L"msDS-Settings"}, none).status,
              DirectoryStatus::no_such_object);
}

TEST_F(DirectoryClient, SwapWritesOnlyOverTheValueItRead) {
    auto connection = admin();
    ASSERT_TRUE(connection);
    const std::wstring dn = record(L"swap-1");
    make_record(*connection, dn, "{}", "7");
    const std::wstring integer = L"msDS-Integer";
    struct Step {
        std::vector<long long> expected;
        long long desired;
        DirectoryStatus status;
        std::vector<std::string> stored_after;
    };
    // Every step names the values its writer read and the one it wants. With 7 stored, {7} to 8
    // goes through; {7} to 9 then conflicts, because 7 is gone, and 8 must stay.
    const Step steps[] = {
        {{7}, 8, DirectoryStatus::ok, {"8"}},
        {{7}, 9, DirectoryStatus::conflict, {"8"}},  // another host wrote 8 first
        {{7}, 8, DirectoryStatus::conflict, {"8"}},  // the same step from a host that read 7
        {{8}, 9, DirectoryStatus::ok, {"9"}},
    };
    for (const Step& step : steps) {
        const DirectoryOutcome swapped = connection->swap_integer(dn, integer, step.expected, step.desired);
        EXPECT_EQ(swapped.status, step.status) << step.desired << ": " << swapped.text();
        // The value is read back after conflicts too, since a refused swap must leave the record
        // as it was.
        DirectoryObject object;
        ASSERT_TRUE(connection->read(dn, {integer}, object).ok());
        EXPECT_EQ(object.values["msds-integer"], step.stored_after) << step.desired;
    }
    // A record that never had a value: the first writer of a step wins, a second one of the
    // same step loses; the next swap takes out every value it read.
    const std::wstring fresh = record(L"swap-2");
    make_record(*connection, fresh, "{}", "");
    // With nothing expected, the swap just adds. 3 goes in, a second 3 conflicts because that
    // value is already there, and 4 is accepted beside it. The record then holds 3 and 4, and the
    // swap that names both leaves 5 alone.
    EXPECT_TRUE(connection->swap_integer(fresh, integer, {}, 3).ok());
    EXPECT_EQ(connection->swap_integer(fresh, integer, {}, 3).status, DirectoryStatus::conflict);
    EXPECT_TRUE(connection->swap_integer(fresh, integer, {}, 4).ok());
    EXPECT_TRUE(connection->swap_integer(fresh, integer, {3, 4}, 5).ok());
    DirectoryObject object;
    ASSERT_TRUE(connection->read(fresh, {integer}, object).ok());
    EXPECT_EQ(object.values["msds-integer"], std::vector<std::string>{"5"});
}

TEST_F(DirectoryClient, AnExplicitDescriptorHidesARecordFromOtherUsers) {
    auto connection = admin();
    ASSERT_TRUE(connection);
    const std::wstring dn = record(L"hidden-1");
    const std::wstring domain_admins = domain_sid_ + L"-512";
    // The protected DACL keeps out whatever the container would pass down, so plainuser matches no
    // entry and is granted nothing. There is no CI here, as the record has no children.
    const std::string sd =
        descriptor(L"O:" + domain_admins + L"G:" + domain_admins + L"D:PAI(A;;GA;;;" + domain_admins + L")");
    const DirectoryOutcome made =
        connection->add(dn, {{DirectoryChange::Op::add, L"objectClass", {"msDS-App-Configuration"}, false},
                             {DirectoryChange::Op::add, L"msDS-Settings", {"{\"totp\":\"SECRET\"}"}, false},
                             {DirectoryChange::Op::add, L"nTSecurityDescriptor", {sd}, true}});
    ASSERT_TRUE(made.ok()) << made.text();
    DirectoryObject as_admin;
    // The last argument asks for the security descriptor as well, which arrives as raw bytes under
    // binary.
    ASSERT_TRUE(connection->read(dn, {L"msDS-Settings"}, as_admin, true).ok());
    EXPECT_FALSE(as_admin.binary["ntsecuritydescriptor"].empty());

    DirectoryOutcome bound;
    auto user = connect_as(account(L"plainuser", "KIV_DC_USER_PLAINUSER_PASSWORD"), bound);
    ASSERT_TRUE(user) << bound.text();
    DirectoryObject as_user;
    const DirectoryOutcome read = user->read(dn, {L"msDS-Settings"}, as_user);
    // The refusal may come as an error or as a success without attributes. Both hide the record,
    // so just a success that carries values counts as a failure.
    EXPECT_FALSE(read.ok() && !as_user.values.empty()) << read.text();
    EXPECT_TRUE(as_user.values["msds-settings"].empty());
    // Writing must be refused too, with whatever status.
    EXPECT_FALSE(user->modify(dn, {{DirectoryChange::Op::replace, L"msDS-Settings", {"{}"}, false}}).ok());
}

// The service's decisions over a record that changes in the directory, on a clock the test
// moves: a record is used for a minute at most, then read again.
TEST_F(DirectoryClient, AChangedRecordDecidesWithinAMinute) {
    auto connection = admin();
    ASSERT_TRUE(connection);
    std::wstring user_dn;
    DirectoryObject user;
    // One search gives both things the record needs: the SID, which becomes its name, and the DN,
    // which goes into msDS-ObjectReference.
    ASSERT_TRUE(
        connection->find_one(naming_context_, L"(sAMAccountName=plainuser)", {L"objectSid"}, user_dn, user).ok());
    const std::string sid = sid_text_from_binary(user.binary["objectsid"].at(0));
    const std::wstring dn = record(utf8_to_wide(sid));
    Json row = Json::object();
    row["user_id"] = "4242";
    row["bot_token"] = "1:tok";
    row["verified"] = true;
    const DirectoryOutcome made = connection->add(
        dn, {{DirectoryChange::Op::add, L"objectClass", {"msDS-App-Configuration"}, false},
             {DirectoryChange::Op::add, L"msDS-Settings", {record_settings_text(sid, row, "test", 1, false)}, false},
             {DirectoryChange::Op::add, L"msDS-ObjectReference", {wide_to_utf8(user_dn)}, false},
             {DirectoryChange::Op::add, L"msDS-Integer", {"0"}, false}});
    ASSERT_TRUE(made.ok()) << made.text();

    // The private files and the configuration come before AuthCore, and so do the three scoped
    // replacements below, so that all of them are in place by the first question.
    test::PrivateEnvironment files;
    Json config = Json::object();
    config["global"]["enabled"] = true;
    config["directory"]["mode"] = true;
    config["directory"]["server"] = wide_to_utf8(env("KIV_DC_HOST"));
    config["directory"]["container"] = wide_to_utf8(container_);
    files.write_config(config);
    const std::wstring domain = env("KIV_DC_DOMAIN");
    // Just DOMAIN\plainuser resolves, to the SID the directory gave; any other name is unknown.
    // The lambda refers to domain and sid, which are declared earlier and so outlive it.
    TestOnlyScopedAccountResolver accounts{[&](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        if (typed == domain + L"\\plainuser") return ResolvedAccount{domain, L"plainuser", utf8_to_wide(sid)};
        return std::nullopt;
    }};
    TestOnlyScopedGroupLookup groups{test::fake_groups({})};
    TestOnlyScopedDirectoryCredentials bind_as(account(L"Administrator", "KIV_DC_ADMIN_PASSWORD"));
    std::atomic<std::int64_t> now{1800000000};
    AuthCore core([&] { return now.load(); });
    auto ask = [&] {
        Json request = Json::object();
        request["action"] = "GetPolicy";
        request["username"] = wide_to_utf8(domain) + "\\plainuser";
        return core.dispatch(request);
    };
    // This first question loads the record at clock offset 0, and the ages in the steps below
    // count from here.
    const Json first = ask();
    ASSERT_TRUE(json_bool(first, "required", false)) << first.dump();
    ASSERT_TRUE(json_bool(first, "telegramConfigured", false)) << first.dump();

    // Revoked in the directory: the minute's copy still decides, then the record itself.
    ASSERT_TRUE(connection
                    ->modify(dn, {{DirectoryChange::Op::replace,
                                   L"msDS-Settings",
                                   {record_settings_text(sid, row, "test", 2, true)},
                                   false}})
                    .ok());
    struct Step {
        std::int64_t seconds_later;
        bool held;
    };
    // The offsets must rise. At 30 and 59 seconds the copy from before the change still answers,
    // 60 is the first age at which the record is read again, and 3600 shows that the refusal
    // lasts.
    for (const Step step : {Step{30, false}, Step{59, false}, Step{60, true}, Step{3600, true}}) {
        now = 1800000000 + step.seconds_later;
        const Json answer = ask();
        EXPECT_EQ(json_string(answer, "status", "") == "error", step.held)
            << step.seconds_later << ": " << answer.dump();
        // Revoking must not switch the second factor off: the held answer still says that it is
        // required.
        EXPECT_TRUE(json_bool(answer, "required", false)) << step.seconds_later;
    }
}

}  // namespace
}  // namespace kiv
