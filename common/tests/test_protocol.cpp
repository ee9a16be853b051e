// The requests every program builds and the answer shapes the service writes, as the
// lines that go over the pipe: peers of another build read exactly these.
#include <gtest/gtest.h>

#include <string>

#include "kiv/protocol.h"

namespace {

using kiv::Json;
namespace protocol = kiv::protocol;

// Requests are compared as whole dumped strings, not member by member, so an extra, missing or
// renamed member fails. The expected lines hold their members in alphabetical order without
// spaces; a new member belongs at its sorted place.
TEST(SignInRequests, CarryEachActionsMembersAndTheRemoteMarkOnlyWhenSet) {
    protocol::SignInFields fields;
    fields.username = "CORP\\ivan";
    fields.groups = {"Users", "Remote Desktop Users"};
    fields.challenge_id = "ID-1";
    fields.code = "123456";
    // Copied from the filled fields so that the mark is the only difference: whatever changes
    // between a plain row and its remote row comes from remote_credential alone.
    protocol::SignInFields remote = fields;
    remote.remote_credential = true;
    // Left at its defaults, which also pins that remote_credential starts out false: the last row
    // expects no such member.
    protocol::SignInFields bare;
    struct Case {
        const char* what;
        Json request;
        std::string line;
    };
    // The same filled fields go to each builder, so the lines show what a builder leaves out:
    // GetPolicy drops both challenge_id and code, RequestOtp drops only the code.
    const Case cases[] = {
        {"policy", protocol::get_policy_request(fields),
         R"({"action":"GetPolicy","groups":["Users","Remote Desktop Users"],"username":"CORP\\ivan"})"},
        {"code request", protocol::request_otp_request(fields),
         R"({"action":"RequestOtp","challenge_id":"ID-1","groups":["Users","Remote Desktop Users"],)"
         R"("username":"CORP\\ivan"})"},
        {"code check", protocol::verify_otp_request(fields),
         R"({"action":"VerifyOtp","challenge_id":"ID-1","code":"123456","groups":["Users","Remote Desktop Users"],)"
         R"("username":"CORP\\ivan"})"},
        {"remote policy", protocol::get_policy_request(remote),
         R"({"action":"GetPolicy","groups":["Users","Remote Desktop Users"],"remote_credential":true,)"
         R"("username":"CORP\\ivan"})"},
        {"remote code check", protocol::verify_otp_request(remote),
         R"({"action":"VerifyOtp","challenge_id":"ID-1","code":"123456","groups":["Users","Remote Desktop Users"],)"
         R"("remote_credential":true,"username":"CORP\\ivan"})"},
        // Empty texts are still sent: the service reads a missing and an empty member alike,
        // but an old service may not.
        {"nothing known", protocol::verify_otp_request(bare),
         R"({"action":"VerifyOtp","challenge_id":"","code":"","groups":[],"username":""})"},
    };
    // EXPECT, not ASSERT: a row that differs is reported by its name and the remaining rows still
    // run.
    for (const Case& c : cases) EXPECT_EQ(c.request.dump(), c.line) << c.what;
}

TEST(AdminRequests, LeaveOutEveryEmptyMemberAndCarryTheDocument) {
    // The save row keeps only a pointer to this document, and the request is built later, in the
    // loop, so it must outlive the table.
    Json document = Json::object();
    document["version"] = 1;
    struct Case {
        const char* what;
        const char* action;
        // Filled by position: user name, code, password, session, document. Swapping two of the
        // text members in the struct would still compile but send values under the wrong names.
        protocol::AdminFields fields;
        std::string line;
    };
    const Case cases[] = {
        {"status", protocol::kAdminAuthStatus, {}, R"({"action":"AdminAuthStatus"})"},
        {"sign-in",
         protocol::kAdminAuthenticate,
         {"admin", "", "pa ss", "", nullptr},
         R"({"action":"AdminAuthenticate","password":"pa ss","username":"admin"})"},
        {"test code",
         protocol::kAdminVerifyTestOtp,
         {"ivan", "123456", "", "S", nullptr},
         R"({"action":"AdminVerifyTestOtp","admin_session":"S","code":"123456","username":"ivan"})"},
        {"save",
         protocol::kAdminSave,
         {"", "", "", "S", &document},
         R"({"action":"AdminSave","admin_session":"S","config":{"version":1}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol::admin_request(c.action, c.fields).dump(), c.line) << c.what;
}

TEST(Answers, HaveTheShapesTheClientsRead) {
    struct Case {
        const char* what;
        Json answer;
        std::string line;
    };
    // A sign-in refusal repeats its code under both error and reason and says required is true. A
    // ttl of 0 is left out, while required is written even when false.
    const Case cases[] = {
        {"sign-in refusal", protocol::error_answer(protocol::kPolicyError),
         R"({"error":"policy_error","reason":"policy_error","required":true,"status":"error"})"},
        {"code sent", protocol::status_answer(protocol::kStatusSent, 300, true),
         R"({"required":true,"status":"sent","ttl":300})"},
        {"nothing to send: no ttl", protocol::status_answer(protocol::kStatusSkipped, 0, false),
         R"({"required":false,"status":"skipped"})"},
        {"code refused", protocol::code_refusal_answer(protocol::kExpired), R"({"ok":false,"reason":"expired"})"},
        {"administrator refusal", protocol::admin_failure_answer(protocol::kSessionRequired),
         R"({"error":"administrator authentication required","ok":false})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.answer.dump(), c.line) << c.what;
}

}  // namespace
