#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "kiv/config_document.h"

namespace kiv {
namespace {

// The adjacent literals join into one text whose members stand in the order dump() writes them, by
// name, without blanks. A new default therefore belongs at its sorted place, not at the end. The
// same constant is the expected result of several rows in kShapeCases.
constexpr const char kDefaultDocument[] =
    R"({"admin_auth":{},"default_telegram":{"bot_token":"","group_id":"","user_id":""},)"
    R"("global":{"admin_2fa_enabled":false,"enabled":false,"fail_closed":true,"max_attempts":5,)"
    R"("otp_length":6,"otp_ttl_sec":90,"require_for_all_users":false,"resend_cooldown_sec":30},)"
    R"("next_user_id":1,"per_user":{},"rules":{"enabled_groups":[],"enabled_users":[]},"version":1})";

TEST(DefaultConfig, HoldsExactlyTheDefaults) { EXPECT_EQ(default_config().dump(), kDefaultDocument); }

// A caller may edit the document it gets: switching enabled on in first leaves the result of the
// next call at false.
TEST(DefaultConfig, EveryCallGivesAFreshDocument) {
    Json first = default_config();
    first["global"]["enabled"] = true;
    EXPECT_EQ(default_config().dump(), kDefaultDocument);
}

// One row of the shape table. The input has to be valid JSON text, and expected is compared byte
// for byte with the dump of the shaped document.
struct ShapeCase {
    const char* name;
    const char* input;
    const char* expected;
};

// The rows fix one rule: a missing member is filled in, a present one stays as it is, and only the
// root and the sections are forced to be objects. So otp_length 100 survives while the absent
// otp_ttl_sec becomes 90, and an enabled of null stays null. Whoever reads a shaped document can't
// count on the kind or range of a value.
const ShapeCase kShapeCases[] = {
    {"null", "null", kDefaultDocument},
    {"array", "[1,2]", kDefaultDocument},
    {"string", R"("x")", kDefaultDocument},
    {"empty object", "{}", kDefaultDocument},
    {"global a string", R"({"global":"x"})", kDefaultDocument},
    {"global partial", R"({"global":{"enabled":true}})",
     R"({"admin_auth":{},"default_telegram":{"bot_token":"","group_id":"","user_id":""},)"
     R"("global":{"admin_2fa_enabled":false,"enabled":true,"fail_closed":true,"max_attempts":5,)"
     R"("otp_length":6,"otp_ttl_sec":90,"require_for_all_users":false,"resend_cooldown_sec":30},)"
     R"("next_user_id":1,"per_user":{},"rules":{"enabled_groups":[],"enabled_users":[]},"version":1})"},
    {"present values neither checked nor clamped",
     R"({"global":{"otp_length":100,"fail_closed":"no","max_attempts":-3,"enabled":null}})",
     R"({"admin_auth":{},"default_telegram":{"bot_token":"","group_id":"","user_id":""},)"
     R"("global":{"admin_2fa_enabled":false,"enabled":null,"fail_closed":"no","max_attempts":-3,)"
     R"("otp_length":100,"otp_ttl_sec":90,"require_for_all_users":false,"resend_cooldown_sec":30},)"
     R"("next_user_id":1,"per_user":{},"rules":{"enabled_groups":[],"enabled_users":[]},"version":1})"},
    {"rules member of another kind kept", R"({"rules":{"enabled_users":3}})",
     R"({"admin_auth":{},"default_telegram":{"bot_token":"","group_id":"","user_id":""},)"
     R"("global":{"admin_2fa_enabled":false,"enabled":false,"fail_closed":true,"max_attempts":5,)"
     R"("otp_length":6,"otp_ttl_sec":90,"require_for_all_users":false,"resend_cooldown_sec":30},)"
     R"("next_user_id":1,"per_user":{},"rules":{"enabled_groups":[],"enabled_users":3},"version":1})"},
    {"sections of other kinds become objects",
     R"({"default_telegram":true,"rules":[1],"per_user":["a"],"admin_auth":7})", kDefaultDocument},
    {"version and next_user_id kept whatever their kind", R"({"version":"two","next_user_id":null})",
     R"({"admin_auth":{},"default_telegram":{"bot_token":"","group_id":"","user_id":""},)"
     R"("global":{"admin_2fa_enabled":false,"enabled":false,"fail_closed":true,"max_attempts":5,)"
     R"("otp_length":6,"otp_ttl_sec":90,"require_for_all_users":false,"resend_cooldown_sec":30},)"
     R"("next_user_id":null,"per_user":{},"rules":{"enabled_groups":[],"enabled_users":[]},"version":"two"})"},
    {"unknown members kept at every level, values untrimmed",
     R"({"extra":1,"global":{"x":2},"default_telegram":{"bot_token":" T ","y":3},"rules":{"z":[4]},)"
     R"("per_user":{"1":{"login":"a","w":5}},"admin_auth":{"username":"u","v":6}})",
     R"({"admin_auth":{"username":"u","v":6},"default_telegram":{"bot_token":" T ","group_id":"","user_id":"","y":3},)"
     R"("extra":1,"global":{"admin_2fa_enabled":false,"enabled":false,"fail_closed":true,"max_attempts":5,)"
     R"("otp_length":6,"otp_ttl_sec":90,"require_for_all_users":false,"resend_cooldown_sec":30,"x":2},)"
     R"("next_user_id":1,"per_user":{"1":{"login":"a","w":5}},"rules":{"enabled_groups":[],"enabled_users":[],"z":[4]},)"
     R"("version":1})"},
};

TEST(EnsureConfigShape, CompletesTheShape) {
    for (const ShapeCase& c : kShapeCases) {
        // All rows fail at the same lines, so the trace is what tells which input was at work.
        SCOPED_TRACE(c.name);
        Json document = Json::parse(c.input);
        // Works in place on any root: for null or [1,2] the whole value gives way to the default
        // document.
        ensure_config_shape(document);
        EXPECT_EQ(document.dump(), c.expected);
        // A shaped document is already complete.
        Json again = document;
        ensure_config_shape(again);
        EXPECT_EQ(again.dump(), c.expected);
    }
}

TEST(ObjectMemberOrEmpty, ReturnsTheMemberOnlyWhenBothAreObjects) {
    const Json document = Json::parse(R"({"global":{"enabled":true},"rules":[1],"per_user":"x"})");
    // Comparing addresses shows that the result is the member inside the document and not an equal
    // copy of it.
    EXPECT_EQ(&object_member_or_empty(document, "global"), document.find("global"));

    const Json not_object = Json::parse("[1]");
    // Four ways to miss: an array member, a string member, an absent one and a root that is no
    // object. The type spelled out in the first pair fixes the element type of the list, and the
    // braced pairs after it are converted to it.
    for (const auto& [value, name] : {std::pair<const Json*, const char*>{&document, "rules"},
                                      {&document, "per_user"},
                                      {&document, "missing"},
                                      {&not_object, "global"}}) {
        SCOPED_TRACE(name);
        const Json& member = object_member_or_empty(*value, name);
        EXPECT_TRUE(member.is_object());
        // With an empty object in hand the caller can go straight on to json_bool or json_int,
        // which then give their fallback.
        EXPECT_TRUE(member.object_value.empty());
    }
}

// Asks with both false and true as the fallback, so a lookup that gave a constant answer would
// fail one of the two. The array holds the word "enabled" followed by true, yet it is not taken
// for a name and its value.
TEST(ObjectMemberOrEmpty, MistypedMembersReadAsTheirFallback) {
    const Json array_global = Json::parse(R"({"global":["enabled",true]})");
    EXPECT_FALSE(json_bool(object_member_or_empty(array_global, "global"), "enabled", false));
    EXPECT_TRUE(json_bool(object_member_or_empty(array_global, "global"), "enabled", true));

    const Json string_length = Json::parse(R"({"global":{"otp_length":"8"}})");
    // The text "8" is not converted to a number, so the fallback 6 comes back.
    EXPECT_EQ(json_int(object_member_or_empty(string_length, "global"), "otp_length", 6), 6);
}

// Two different documents, two names and two reasons to miss lead to the same address, so the
// returned reference belongs to neither document.
TEST(ObjectMemberOrEmpty, SharesOneEmptyObject) {
    const Json a = Json::parse("{}");
    const Json b = Json::parse("7");
    EXPECT_EQ(&object_member_or_empty(a, "global"), &object_member_or_empty(b, "rules"));
}

// Unlike object_member_or_empty, this helper changes the document. A root that is no object is
// replaced and its content lost, as with [1], while a mistyped member is replaced alone, so
// "other" beside it stays. A member that is already an object keeps its content.
TEST(EnsureObjectMember, ReplacesWhatIsNotAnObject) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"null", R"({"global":{}})"},
        {"[1]", R"({"global":{}})"},
        {R"({"global":"x","other":1})", R"({"global":{},"other":1})"},
        {R"({"global":[true]})", R"({"global":{}})"},
        {R"({"global":{"enabled":true}})", R"({"global":{"enabled":true}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Json document = Json::parse(c.input);
        Json& member = ensure_object_member(document, "global");
        EXPECT_TRUE(member.is_object());
        // Has to be compared before "added" is written through the reference, or that entry would
        // show in the dump.
        EXPECT_EQ(document.dump(), c.expected);
        // The reference is the member inside the document.
        member["added"] = 1;
        EXPECT_EQ(json_int(*document.find("global"), "added", 0), 1);
    }
}

// Every reader of the code limits sees a stored value outside its range at the nearest
// bound, and is told which: a hand-edited file must still give a working system.
TEST(CodeLimits, StoredValuesAreReadAtTheNearestBoundAndNamed) {
    struct Case {
        const char* global;
        int ttl, attempts, length, cooldown;
        const char* adjusted;
    };
    const Case cases[] = {
        {R"({})", 90, 5, 6, 30, ""},
        {R"({"otp_ttl_sec":"600","max_attempts":true,"otp_length":null})", 90, 5, 6, 30, ""},
        {R"({"otp_ttl_sec":15,"max_attempts":20,"otp_length":12,"resend_cooldown_sec":0})", 15, 20, 12, 0, ""},
        {R"({"otp_ttl_sec":3600,"max_attempts":1,"otp_length":4,"resend_cooldown_sec":3600})", 3600, 1, 4, 3600, ""},
        {R"({"otp_ttl_sec":120.9,"otp_length":7.5})", 120, 5, 7, 30, ""},
        {R"({"otp_length":13,"max_attempts":999})", 90, 20, 12, 30,
         "max_attempts 999 read as 20, otp_length 13 read as 12"},
        {R"({"otp_ttl_sec":5,"resend_cooldown_sec":-1})", 15, 5, 6, 0,
         "otp_ttl_sec 5 read as 15, resend_cooldown_sec -1 read as 0"},
        // Far outside: still the nearest bound, not the other one.
        {R"({"otp_ttl_sec":1e12,"max_attempts":-1e12})", 3600, 1, 6, 30,
         "otp_ttl_sec 1000000000000 read as 3600, max_attempts -1000000000000 read as 1"},
        {R"({"otp_ttl_sec":1e300})", 3600, 5, 6, 30, "otp_ttl_sec out of range read as 3600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.global);
        Json document = Json::object();
        document["global"] = Json::parse(c.global);
        const CodeLimits limits = code_limits(document);
        EXPECT_EQ(limits.ttl_sec, c.ttl);
        EXPECT_EQ(limits.max_attempts, c.attempts);
        EXPECT_EQ(limits.code_length, c.length);
        EXPECT_EQ(limits.resend_cooldown_sec, c.cooldown);
        EXPECT_EQ(limits.adjusted, c.adjusted);
    }
}

}  // namespace
}  // namespace kiv
