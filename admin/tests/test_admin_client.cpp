// The window's service client against a scripted server on a private pipe, and the
// sign-in flows with scripted dialogs.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin_client.h"
#include "kiv/config_limit.h"
#include "kiv/text.h"
#include "json.h"
#include "kiv/win_handle.h"
#include "scripted_dialogs.h"
#include "scripted_server.h"

namespace kiv {
namespace admin {
namespace {

using test::kHang;
using test::private_pipe_name;
using test::ScriptedServer;

// Drives the administrator client calls and sign-in flows against in-process fakes, then checks
// the returned values, the exact texts shown and the requests the server received. An ActionScript
// holds queued answers for each action, and its script() feeds them to a ScriptedServer one
// request at a time, while ScriptedDialogs supplies what the user types and clicks. Answers are
// queued before the calls that consume them, and the script object must outlive the server because
// the lambda keeps a pointer to it. Table-driven tests build new fakes for each row, so no queue
// or record carries over between rows.
class ActionScript {
public:
    // Answers for one action come back in the order they were added, whatever other actions are
    // called in between. This method takes no lock, so finish adding before a server starts using
    // the script.
    void add(const std::string& action, const std::string& answer) { answers_[action].push_back(answer); }
    ScriptedServer::Script script() {
        // The lambda captures this, so moving or destroying the ActionScript while a server still
        // holds the function would leave it with a dangling pointer.
        return [this](const std::string& request) -> std::string {
            // Held until the answer has been taken, so two requests handled at the same time
            // cannot pop the same entry.
            std::lock_guard<std::mutex> lock(mutex_);
            const std::string action = json_string(Json::parse(request), "action", "");
            // Looking up an action that was never added creates an empty queue, which leads to the
            // refusal below rather than to an exception.
            auto& queue = answers_[action];
            // An unexpected extra call is answered with an ordinary refusal that names the action,
            // so the test fails with a readable error instead of waiting for a reply.
            if (queue.empty()) return R"({"ok":false,"error":"unscripted )" + action + "\"}\n";
            std::string answer = queue.front();
            queue.pop_front();
            // The newline ends the answer line, so the scripted answers are written without one.
            return answer + "\n";
        };
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::deque<std::string>> answers_;
};

// The default of 64 is the one session length the sign-in accepts; the tables below also try 63
// and 65 and expect both to be refused.
std::string token_of(char fill, std::size_t length = 64) { return std::string(length, fill); }
// The token is pasted into the JSON without escaping, so it must not contain quotes or
// backslashes.
std::string session_answer(const std::string& token) {
    return R"({"ok":true,"admin_session":")" + token + R"(","message":"ok"})";
}

// --- admin_call ---

TEST(AdminCall, AnswersDecideSuccessAndTheErrorText) {
    struct Case {
        std::string answer;
        bool ok;
        std::wstring error;  // a prefix when it ends with ": "
    };
    // Only a JSON true in "ok" counts as success: the string "true", a missing member and an array
    // are all refusals. The error text is used when it is a string; otherwise a fixed sentence
    // replaces it. Blanks may follow the document and bytes after the newline are ignored, but
    // other text on the same line makes it invalid. An empty line is invalid data, whereas an
    // answer that ends before its newline is a read failure.
    const Case cases[] = {
        {"{\"ok\":true,\"n\":1}\n", true, L""},
        {"{\"ok\":true}  \t\n", true, L""},
        {"{\"ok\":false,\"error\":\"bad\"}\nnot read", false, L"bad"},
        {"{\"ok\":\"true\"}\n", false, L"The service rejected this request."},
        {"{\"error\":\"no ok member\"}\n", false, L"no ok member"},
        {"{\"ok\":false,\"error\":7}\n", false, L"The service rejected this request."},
        {"[true]\n", false, L"The service rejected this request."},
        {"{\"ok\":true} x\n", false, L"KivRdpAuthService returned invalid data."},
        {"\n", false, L"KivRdpAuthService returned invalid data."},
        {"{\"ok\":tr", false, L"Cannot read response: "},
        {"", false, L"Cannot read response: "},
    };
    for (const Case& c : cases) {
        ScriptedServer server([&](const std::string&) { return c.answer; });
        // A marker value, so that the read-failure rows can show that response is left alone when
        // no complete line arrived.
        Json response = "untouched";
        std::wstring error;
        EXPECT_EQ(admin_call("AdminGet", nullptr, L"", L"", L"", "", response, error), c.ok) << c.answer;
        // The complete sentences in the table end in a full stop or a word, so a trailing space is
        // enough to pick out the prefix rows.
        if (!c.error.empty() && c.error.back() == L' ') {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.answer << " -> " << wide_to_utf8(error);
            // Something must follow the prefix; an error equal to the prefix alone would tell the
            // user nothing about the cause.
            EXPECT_GT(error.size(), c.error.size()) << "no system text";
            EXPECT_EQ(response.string_value, "untouched");
        } else {
            EXPECT_EQ(error, c.error) << c.answer;
        }
    }
}

// Callers may read details from a refused answer, so the parsed document has to reach them even
// when the call returns false.
TEST(AdminCall, ParsedAnswerIsHandedBackEvenOnRefusal) {
    ScriptedServer server([](const std::string&) { return "{\"ok\":false,\"error\":\"x\",\"extra\":3}\n"; });
    Json response;
    std::wstring error;
    EXPECT_FALSE(admin_call("AdminGet", nullptr, L"", L"", L"", "", response, error));
    // The fallback is 0, so reading 3 can only come from the parsed answer.
    EXPECT_EQ(json_int(response, "extra", 0), 3);
}

TEST(AdminCall, RequestCarriesOnlyTheMembersGiven) {
    struct Case {
        const wchar_t* login;
        const wchar_t* code;
        const wchar_t* password;
        std::string session;
        bool config;
        std::string request;
    };
    // Requests are compared as text, which pins the member order as well as the set of members:
    // action, admin_session, code, config. Empty arguments and a null config leave their member
    // out. The login with U+00E9 must arrive as the two UTF-8 bytes C3 A9, and the space inside
    // the password must survive.
    const Case cases[] = {
        {L"", L"", L"", "", false, R"({"action":"AdminX"})"},
        {L"adm\x00E9", L"", L"p w", "", false,
         "{\"action\":\"AdminX\",\"password\":\"p w\",\"username\":\"adm\xC3\xA9\"}"},
        {L"", L"123456", L"", "tok", true,
         R"({"action":"AdminX","admin_session":"tok","code":"123456","config":{"a":1}})"},
        // A login that cannot be converted is left out rather than sent empty.
        {L"\xD800", L"", L"", "", false, R"({"action":"AdminX"})"},
    };
    for (const Case& c : cases) {
        ScriptedServer server([](const std::string&) { return "{\"ok\":true}\n"; });
        const Json config = Json::parse(R"({"a":1})");
        Json response;
        std::wstring error;
        EXPECT_TRUE(
            admin_call("AdminX", c.config ? &config : nullptr, c.login, c.code, c.password, c.session, response, error))
            << wide_to_utf8(error);
        // Comparing the whole list also proves that one call sends exactly one request.
        EXPECT_EQ(server.requests(), std::vector<std::string>{c.request});
    }
}

TEST(AdminCall, AnswerPastTheSizeLimitIsInvalidData) {
    // Leading spaces are valid JSON whitespace, so size alone decides here. The answer is 5000 +
    // 12 = 5012 bytes with its newline, which is over the first limit of 4096 and under the second
    // of 8192.
    ScriptedServer server([](const std::string&) { return std::string(5000, ' ') + "{\"ok\":true}\n"; });
    PipeClientOptions small;
    small.max_response_bytes = 4096;
    server.options(small);
    Json response;
    std::wstring error;
    EXPECT_FALSE(admin_call("AdminGet", nullptr, L"", L"", L"", "", response, error));
    EXPECT_EQ(error, L"KivRdpAuthService returned invalid data.");

    PipeClientOptions roomy;
    roomy.max_response_bytes = 8192;
    // The same server and answer are used again with only the client limit changed, which rules
    // out the content as the reason for the first failure.
    server.options(roomy);
    EXPECT_TRUE(admin_call("AdminGet", nullptr, L"", L"", L"", "", response, error)) << wide_to_utf8(error);
}

// A document the pipe could not carry could never be stored either: the window says how
// many users fit, and sends nothing (the server sees no request at all).
TEST(AdminCall, ADocumentPastTheSizeLimitIsRefusedBeforeAnythingIsSent) {
    ScriptedServer server([](const std::string&) { return std::string("{\"ok\":true}\n"); });
    Json document = Json::object();
    // Each note takes a quarter of the limit, so the four notes alone add up to exactly 67,108,864
    // bytes, and the keys, logins and punctuation push the document over it.
    for (int i = 0; i < 4; ++i) {
        Json row = Json::object();
        row["login"] = "user" + std::to_string(i);
        row["note"] = std::string(kMaxConfigBytes / 4, 'n');
        document["per_user"][std::to_string(i)] = row;
    }
    Json response;
    std::wstring error;
    EXPECT_FALSE(admin_call("AdminSave", &document, L"", L"", L"", "token", response, error));
    const std::wstring head = L"Cannot save configuration: the configuration would take ";
    ASSERT_EQ(error.compare(0, head.size(), head), 0) << wide_to_utf8(error);
    // The exact stored size depends on how the document is serialized, so it is read back from the
    // message, with the grouping commas dropped, instead of being fixed here.
    std::wstring digits;
    for (std::size_t at = head.size(); at < error.size() && error[at] != L' '; ++at) {
        if (error[at] != L',') digits += error[at];
    }
    const std::uint64_t stored = std::stoull(digits);
    EXPECT_GT(stored, 4 * (kMaxConfigBytes / 4)) << wide_to_utf8(error);  // at least the text itself
    // The rest of the sentence is rebuilt from the size just read. Four users take slightly more
    // than the limit, so the integer division 4 * limit / stored gives 3 users that fit.
    EXPECT_EQ(error.substr(head.size()),
              utf8_to_wide(grouped_digits(stored) +
                           " bytes on disk, more than the limit of 67,108,864 bytes (64 MiB) that every reader "
                           "enforces; 4 users of this kind take that, about " +
                           grouped_digits(4 * kMaxConfigBytes / stored) + " fit; nothing was saved"));
    EXPECT_TRUE(server.requests().empty());
}

TEST(AdminCall, SilentServerRunsIntoTheTimeLimit) {
    // Here the connection succeeds and the answer never comes, so the failure must be reported as
    // a read error and not as an unreachable service.
    ScriptedServer server([](const std::string&) { return std::string(kHang); });
    PipeClientOptions quick;
    // Short enough to keep the test quick; the call must give up by itself, since nothing else
    // ends the wait.
    quick.time_limit_ms = 200;
    server.options(quick);
    Json response;
    std::wstring error;
    EXPECT_FALSE(admin_call("AdminGet", nullptr, L"", L"", L"", "", response, error));
    EXPECT_EQ(error, L"Cannot read response: " + windows_error(ERROR_TIMEOUT));
}

TEST(AdminCall, ServerOfAnotherProcessIsRefusedBeforeAnythingIsWritten) {
    ScriptedServer server([](const std::string&) { return "{\"ok\":true}\n"; });
    PipeClientOptions other;
    // The scripted server runs inside the test process, so any id other than the current one makes
    // it look like a server that belongs to another process.
    other.expected_server_pid = ::GetCurrentProcessId() + 4;
    server.options(other);
    Json response;
    std::wstring error;
    EXPECT_FALSE(admin_call("AdminAuthenticate", nullptr, L"a", L"", L"secret", "", response, error));
    // A wrong server process is reported as access denied at the connection stage, before the
    // request with the password is written.
    EXPECT_EQ(error, L"Cannot reach KivRdpAuthService: " + windows_error(ERROR_ACCESS_DENIED));
    // The connection was dropped unread: the server saw an empty line, no password.
    for (const std::string& request : server.requests()) EXPECT_EQ(request.find("secret"), std::string::npos);
}

TEST(AdminCall, NoServerFailsAfterItsAttempts) {
    PipeClientOptions options;
    // A fresh private name that no server listens on, so the pipe is not found. The connection
    // attempts keep their default here.
    options.pipe_name = private_pipe_name();
    TestOnlyScopedAdminPipe pipe(options);
    Json response;
    std::wstring error;
    EXPECT_FALSE(admin_call("AdminAuthStatus", nullptr, L"", L"", L"", "", response, error));
    EXPECT_EQ(error, L"Cannot reach KivRdpAuthService: " + windows_error(ERROR_FILE_NOT_FOUND));
}

TEST(ErrorText, SystemTextTrimmedOrTheNumber) {
    // Code 5 has a system message, which ends in a line break when Windows returns it. The checks
    // require that break to be trimmed and the numeric fallback not to be used.
    const std::wstring denied = error_text(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(denied.empty());
    EXPECT_NE(denied.back(), L'\n');
    EXPECT_NE(denied.rfind(L"Windows error", 0), 0u);
    // 0xDEADBEEF is 3735928559 in decimal and has no system text, so the number stands in for it.
    // windows_error must then not add the number a second time, while for code 5 it appends it in
    // brackets.
    EXPECT_EQ(error_text(0xDEADBEEF), L"Windows error 3735928559");
    EXPECT_EQ(windows_error(0xDEADBEEF), L"Windows error 3735928559");
    EXPECT_EQ(windows_error(ERROR_ACCESS_DENIED), error_text(ERROR_ACCESS_DENIED) + L" (Windows error 5)");
}

// --- the credential dialog ---

using test::Box;
using test::DialogAnswer;
using test::ScriptedDialogs;

TEST(PromptCredentials, ResultsAndTexts) {
    struct Case {
        DialogAnswer answer;
        bool ok;
        std::wstring login;
        std::wstring password;
        std::wstring error;
    };
    // The login is trimmed but the password is kept exactly as typed, because spaces may belong to
    // it. A login of blanks counts as empty after trimming, and in that row the typed password "x"
    // is not handed back either. The 600-letter login comes back as 513 letters, which is what the
    // login buffer holds beside its terminator.
    const Case cases[] = {
        {{0, L"  admin\t", L" pa ss "}, true, L"admin", L" pa ss ", L""},
        {{ERROR_CANCELLED, L"admin", L"x"}, false, L"", L"", L"Administrator access was cancelled."},
        {{ERROR_INVALID_PARAMETER, L"admin", L"x"},
         false,
         L"",
         L"",
         L"Cannot read administrator credentials: " + windows_error(ERROR_INVALID_PARAMETER)},
        {{0, L"   ", L"x"}, false, L"", L"", L"Login and password are required."},
        {{0, L"admin", L""}, false, L"admin", L"", L"Login and password are required."},
        {{0, std::wstring(600, L'a'), L"p"}, true, std::wstring(513, L'a'), L"p", L""},
    };
    for (const Case& c : cases) {
        ScriptedDialogs dialogs({c.answer});
        std::wstring login;
        // Starts with an old value so that the rows expecting an empty password prove it was
        // overwritten.
        std::wstring password = L"old";
        std::wstring error;
        EXPECT_EQ(prompt_credentials(nullptr, L"Caption", L"Message", login, password, error), c.ok)
            << wide_to_utf8(c.error);
        EXPECT_EQ(error, c.ok ? L"" : c.error);
        // The login and password are compared on success and for missing input; what they hold
        // after a cancelled or failed dialog is not fixed by this test.
        if (c.ok || c.error == L"Login and password are required.") {
            EXPECT_EQ(login, c.login);
            EXPECT_EQ(password, c.password);
        }
        ASSERT_EQ(dialogs.prompts.size(), 1u);
        EXPECT_EQ(dialogs.prompts[0].caption, L"Caption");
        EXPECT_EQ(dialogs.prompts[0].message, L"Message");
        // Buffer sizes in characters including the terminator: 514 leaves room for 513 characters
        // and 257 for 256.
        EXPECT_EQ(dialogs.units[0], (std::pair<ULONG, ULONG>(514, 257)));
    }
}

// --- the sign-in ---

constexpr wchar_t kMismatch[] = L"The two login/password entries do not match. Try again.";
// The captions recorded by the fake dialogs show which path a sign-in took, so the tests below
// compare them in order.
constexpr wchar_t kSignInCaption[] = L"KIV-RDP administrator access";
constexpr wchar_t kCreateCaption[] = L"KIV-RDP - create administrator access";
constexpr wchar_t kConfirmCaption[] = L"KIV-RDP - confirm administrator access";
constexpr wchar_t kResetCaption[] = L"KIV-RDP - reset administrator access";

TEST(StartAdminSession, FirstLaunchMismatchThenMatch) {
    ActionScript script;
    script.add("AdminAuthStatus", R"({"ok":true,"configured":false})");
    script.add("AdminSetup", session_answer(token_of('a')));
    ScriptedServer server(script.script());
    // The creation dialog takes two answers each time it is shown: the login with the password,
    // then the confirmation, whose login stays empty. Four answers therefore make two rounds, the
    // first with differing passwords and the second with matching ones.
    ScriptedDialogs dialogs({{0, L"admin", L"first-pass"},
                             {0, L"", L"other-pass"},
                             {0, L" admin ", L"first-pass"},
                             {0, L"", L"first-pass"}});
    std::string session;
    std::wstring error;
    ASSERT_TRUE(start_admin_session(nullptr, session, error)) << wide_to_utf8(error);
    EXPECT_EQ(session, token_of('a'));
    // One dialog, the rule stated before anything is typed, the mismatch said in place.
    EXPECT_EQ(dialogs.captions(), (std::vector<std::wstring>{kCreateCaption, kCreateCaption}));
    EXPECT_EQ(dialogs.prompts[0].message.rfind(L"Choose the login and password that protect these settings.", 0), 0u);
    EXPECT_NE(dialogs.prompts[0].message.find(L"at least 8 characters"), std::wstring::npos);
    EXPECT_EQ(dialogs.setup_problems,
              std::vector<std::wstring>{L"The two passwords differ. Type the same password in both fields."});
    EXPECT_TRUE(dialogs.boxes.empty());
    // The mismatch is settled without the service: no setup request goes out for the first round
    // and the status is not asked again.
    EXPECT_EQ(server.actions(), (std::vector<std::string>{"AdminAuthStatus", "AdminSetup"}));
    const Json setup = Json::parse(server.requests()[1]);
    // The login was typed as " admin " in the accepted round, so this also checks that it is
    // trimmed before it is sent.
    EXPECT_EQ(json_string(setup, "username", ""), "admin");
    EXPECT_EQ(json_string(setup, "password", ""), "first-pass");
}

TEST(StartAdminSession, FirstLaunchProblemsAreSentencesWithTheFieldToMend) {
    struct Case {
        const wchar_t* login;
        const wchar_t* password;
        const wchar_t* confirmation;
        const wchar_t* problem;
        int field;
    };
    // An empty text with field 0 means the entry is acceptable. Otherwise the field tells the
    // dialog where the user has to correct something. Length is counted in UTF-8 bytes: "short"
    // has 5 and is refused, while four Cyrillic letters of two bytes each reach 8. The comparison
    // of the two passwords is case-sensitive.
    const Case cases[] = {
        {L"  ", L"secret-pass", L"secret-pass", L"Type the administrator login.", kSetupLoginField},
        {L"admin", L"short", L"short", L"The password is too short: it needs at least 8 characters.",
         kSetupPasswordField},
        {L"admin", L"\u0436\u0436\u0436\u0436", L"\u0436\u0436\u0436\u0436", L"", 0},  // 8 bytes, as the service counts
        {L"admin", L"secret-pass", L"secret-pasS", L"The two passwords differ. Type the same password in both fields.",
         kSetupConfirmField},
        {L"admin", L"secret-pass", L"secret-pass", L"", 0},
    };
    for (const Case& c : cases) {
        const SetupProblem problem = new_credentials_problem(c.login, c.password, c.confirmation);
        EXPECT_EQ(problem.text, c.problem) << wide_to_utf8(c.password);
        EXPECT_EQ(problem.field, c.field) << wide_to_utf8(c.password);
    }

    // Given up after a refused entry: nothing is sent and the session stays as it was.
    ActionScript script;
    script.add("AdminAuthStatus", R"({"ok":true,"configured":false})");
    ScriptedServer server(script.script());
    // One round with a blank login and matching passwords; the answers then run out, which the
    // fake dialogs treat as a cancel.
    ScriptedDialogs dialogs({{0, L"  ", L"secret-pass"}, {0, L"", L"secret-pass"}});
    std::string session = "kept";
    std::wstring error;
    EXPECT_FALSE(start_admin_session(nullptr, session, error));
    EXPECT_EQ(error, L"Administrator access was cancelled.");
    EXPECT_EQ(dialogs.setup_problems, std::vector<std::wstring>{L"Type the administrator login."});
    EXPECT_EQ(session, "kept");
    EXPECT_EQ(server.actions(), std::vector<std::string>{"AdminAuthStatus"});
}

TEST(StartAdminSession, FirstLaunchFailureRechecksAndSignsInWhenConfiguredMeanwhile) {
    ActionScript script;
    // The order matters: the first status opens the creation dialog, the refused setup triggers a
    // second status call to see whether access exists by now, and the third status starts the flow
    // again, this time with a sign-in.
    script.add("AdminAuthStatus", R"({"ok":true,"configured":false})");
    script.add("AdminSetup", R"({"ok":false,"error":"administrator access is already configured"})");
    script.add("AdminAuthStatus", R"({"ok":true,"configured":true})");
    script.add("AdminAuthStatus", R"({"ok":true,"configured":true})");
    script.add("AdminAuthenticate", session_answer(token_of('b')));
    ScriptedServer server(script.script());
    // The first two answers fill the creation dialog and its confirmation, and the third is the
    // sign-in.
    ScriptedDialogs dialogs({{0, L"admin", L"pass-word"}, {0, L"admin", L"pass-word"}, {0, L"admin", L"pass-word"}});
    std::string session;
    std::wstring error;
    ASSERT_TRUE(start_admin_session(nullptr, session, error)) << wide_to_utf8(error);
    EXPECT_EQ(session, token_of('b'));
    EXPECT_EQ(dialogs.box_texts(), std::vector<std::wstring>{L"administrator access is already configured"});
    // The MB_ constants are signed while the recorded type is UINT, so the cast keeps the
    // comparison between like types.
    EXPECT_EQ(dialogs.boxes[0].type, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(dialogs.captions(), (std::vector<std::wstring>{kCreateCaption, kSignInCaption}));
    EXPECT_EQ(server.actions(), (std::vector<std::string>{"AdminAuthStatus", "AdminSetup", "AdminAuthStatus",
                                                          "AdminAuthStatus", "AdminAuthenticate"}));
}

TEST(StartAdminSession, WrongPasswordThenReset) {
    ActionScript script;
    script.add("AdminAuthStatus", R"({"ok":true,"configured":true})");
    script.add("AdminAuthenticate", R"({"ok":false,"error":"invalid administrator login or password"})");
    // A successful reset returns a session of its own, so no further sign-in follows it.
    script.add("AdminReset", session_answer(token_of('c')));
    ScriptedServer server(script.script());
    // The first answer is the rejected sign-in and the other two are the reset entries. Unlike the
    // creation dialog, the reset asks for its confirmation in a second prompt that takes the login
    // again.
    ScriptedDialogs dialogs({{0, L"admin", L"wrong-pass"}, {0, L"admin2", L"new-pass"}, {0, L"admin2", L"new-pass"}},
                            {IDYES});
    std::string session;
    std::wstring error;
    ASSERT_TRUE(start_admin_session(nullptr, session, error)) << wide_to_utf8(error);
    EXPECT_EQ(session, token_of('c'));
    EXPECT_EQ(dialogs.captions(), (std::vector<std::wstring>{kSignInCaption, kResetCaption, kConfirmCaption}));
    EXPECT_EQ(dialogs.prompts[1].message, L"Enter the new administrator login and password.");
    EXPECT_EQ(dialogs.prompts[2].message, L"Enter the same new login and password again.");
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text,
              L"The saved administrator credentials were rejected.\n\nReset administrator login/password now? This "
              L"requires local Administrator rights. Users, Telegram settings, authenticator keys and 2FA "
              L"policy will be preserved.");
    // MB_DEFBUTTON2 makes No the default, so pressing Enter without reading does not reset the
    // credentials.
    EXPECT_EQ(dialogs.boxes[0].type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
    const Json reset = Json::parse(server.requests().back());
    EXPECT_EQ(json_string(reset, "action", ""), "AdminReset");
    EXPECT_EQ(json_string(reset, "username", ""), "admin2");
    EXPECT_EQ(json_string(reset, "password", ""), "new-pass");
}

TEST(StartAdminSession, ErrorBoxesThenTheDialogAgain) {
    // Each row is one failed round. Afterwards the sign-in dialog must appear again, and the
    // missing next answer cancels it, which is why every row ends with the same error.
    struct Case {
        const char* what;
        std::vector<std::string> authenticate;  // answers in order
        std::vector<std::string> reset;
        std::vector<DialogAnswer> answers;  // the last prompt is cancelled
        std::vector<int> box_answers;
        std::vector<std::wstring> boxes;
        std::vector<std::wstring> captions;
    };
    // This refusal is the one that leads to the reset question; the "too many attempts" row shows
    // that another error goes straight to an error box.
    const std::wstring wrong = L"invalid administrator login or password";
    const std::wstring question =
        L"The saved administrator credentials were rejected.\n\nReset administrator login/password now? This "
        L"requires local Administrator rights. Users, Telegram settings, authenticator keys and 2FA policy "
        L"will be preserved.";
    // Must carry the same text as the constant above, because the declined reset expects that text
    // in its second box.
    const std::string wrong_answer = R"({"ok":false,"error":"invalid administrator login or password"})";
    // Declining the reset shows the original error, while accepting it replaces that box with the
    // outcome of the reset. Tokens of 63 and 65 bytes sit on both sides of the accepted 64. In the
    // last row the two short passwords match, so the box shows the service's own refusal of their
    // length.
    const Case cases[] = {
        {"reset declined",
         {wrong_answer},
         {},
         {{0, L"a", L"pass-word"}},
         {IDNO},
         {question, wrong},
         {kSignInCaption, kSignInCaption}},
        {"session of 63 bytes",
         {session_answer(token_of('d', 63))},
         {},
         {{0, L"a", L"pass-word"}},
         {},
         {L"The service returned an invalid administrator session."},
         {kSignInCaption, kSignInCaption}},
        {"session of 65 bytes",
         {session_answer(token_of('d', 65))},
         {},
         {{0, L"a", L"pass-word"}},
         {},
         {L"The service returned an invalid administrator session."},
         {kSignInCaption, kSignInCaption}},
        {"other error",
         {R"({"ok":false,"error":"too many attempts"})"},
         {},
         {{0, L"a", L"pass-word"}},
         {},
         {L"too many attempts"},
         {kSignInCaption, kSignInCaption}},
        {"reset entries differ",
         {wrong_answer},
         {},
         {{0, L"a", L"pass-word"}, {0, L"b", L"new-pass-1"}, {0, L"b", L"new-pass-2"}},
         {IDYES},
         {question, kMismatch},
         {kSignInCaption, kResetCaption, kConfirmCaption, kSignInCaption}},
        {"reset with a bad session",
         {wrong_answer},
         {session_answer("short")},
         {{0, L"a", L"pass-word"}, {0, L"b", L"new-pass"}, {0, L"b", L"new-pass"}},
         {IDYES},
         {question, L"The service reset access but returned an invalid session."},
         {kSignInCaption, kResetCaption, kConfirmCaption, kSignInCaption}},
        {"reset refused",
         {wrong_answer},
         {R"({"ok":false,"error":"administrator password must be 8 to 4096 characters"})"},
         {{0, L"a", L"pass-word"}, {0, L"b", L"short"}, {0, L"b", L"short"}},
         {IDYES},
         {question, L"administrator password must be 8 to 4096 characters"},
         {kSignInCaption, kResetCaption, kConfirmCaption, kSignInCaption}},
    };
    for (const Case& c : cases) {
        ActionScript script;
        // One status answer is enough for every row: after a failure the flow returns to the
        // sign-in dialog without asking for the status again. A second status call would get the
        // unscripted refusal and change the final error.
        script.add("AdminAuthStatus", R"({"ok":true,"configured":true})");
        for (const std::string& answer : c.authenticate) script.add("AdminAuthenticate", answer);
        for (const std::string& answer : c.reset) script.add("AdminReset", answer);
        ScriptedServer server(script.script());
        ScriptedDialogs dialogs(c.answers, c.box_answers);
        // The caller's session must survive all failures, including the rows where the service
        // reports success but returns a malformed token.
        std::string session = "kept";
        std::wstring error;
        EXPECT_FALSE(start_admin_session(nullptr, session, error)) << c.what;
        EXPECT_EQ(error, L"Administrator access was cancelled.") << c.what;
        EXPECT_EQ(session, "kept") << c.what;
        EXPECT_EQ(dialogs.box_texts(), c.boxes) << c.what;
        EXPECT_EQ(dialogs.captions(), c.captions) << c.what;
        for (const Box& box : dialogs.boxes) {
            // The reset question is a warning with Yes and No, differing entries give a plain
            // warning, and everything else is an error.
            const UINT expected = box.text == question    ? MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2
                                  : box.text == kMismatch ? MB_ICONWARNING
                                                          : MB_ICONERROR;
            EXPECT_EQ(box.type, expected) << c.what << ": " << wide_to_utf8(box.text);
        }
    }
}

TEST(StartAdminSession, StatusCallFailureEndsAtOnce) {
    PipeClientOptions options;
    options.pipe_name = private_pipe_name();
    // Two attempts keep the test short, as no server will ever appear under this name.
    options.connect_attempts = 2;
    TestOnlyScopedAdminPipe pipe(options);
    ScriptedDialogs dialogs;
    std::string session;
    std::wstring error;
    EXPECT_FALSE(start_admin_session(nullptr, session, error));
    EXPECT_EQ(error.rfind(L"Cannot reach KivRdpAuthService: ", 0), 0u);
    // Without a status it is unknown whether to create access or to sign in, so no dialog may
    // open.
    EXPECT_TRUE(dialogs.prompts.empty());
}

// --- calls with the session ---

TEST(ActiveAdminCall, RenewsOnceThenGivesUp) {
    // This refusal is what makes active_admin_call sign in again; the last test shows that a
    // different error is returned as it is.
    const std::string required = R"({"ok":false,"error":"administrator authentication required"})";
    ActionScript script;
    script.add("AdminGet", required);
    script.add("AdminGet", required);
    // Each renewal runs the complete sign-in, so it needs its own status answer beside its own
    // authentication.
    for (int i = 0; i < 2; ++i) script.add("AdminAuthStatus", R"({"ok":true,"configured":true})");
    script.add("AdminAuthenticate", session_answer(token_of('e')));
    script.add("AdminAuthenticate", session_answer(token_of('f')));
    ScriptedServer server(script.script());
    ScriptedDialogs dialogs({{0, L"admin", L"pass-word"}, {0, L"admin", L"pass-word"}});
    // Differs from both renewed tokens and is refused by the script, like a session the service no
    // longer accepts.
    std::string session = token_of('s');
    Json response;
    std::wstring error;
    EXPECT_FALSE(active_admin_call(session, nullptr, "AdminGet", nullptr, L"", L"", response, error));
    EXPECT_EQ(error, L"Administrator session could not be renewed.");
    EXPECT_EQ(dialogs.prompts.size(), 2u);
    // Both refusals are followed by a successful sign-in, yet the call ends after the second one
    // without a third AdminGet. This bound stops a service that keeps refusing from prompting the
    // user forever.
    EXPECT_EQ(server.actions(), (std::vector<std::string>{"AdminGet", "AdminAuthStatus", "AdminAuthenticate",
                                                          "AdminGet", "AdminAuthStatus", "AdminAuthenticate"}));
}

TEST(ActiveAdminCall, RenewedSessionIsSentAndKept) {
    ActionScript script;
    script.add("AdminGet", R"({"ok":false,"error":"administrator authentication required"})");
    script.add("AdminAuthStatus", R"({"ok":true,"configured":true})");
    script.add("AdminAuthenticate", session_answer(token_of('g')));
    script.add("AdminGet", R"({"ok":true,"config":{}})");
    ScriptedServer server(script.script());
    ScriptedDialogs dialogs({{0, L"admin", L"pass-word"}});
    std::string session = token_of('s');
    Json response;
    std::wstring error;
    ASSERT_TRUE(active_admin_call(session, nullptr, "AdminGet", nullptr, L"", L"", response, error))
        << wide_to_utf8(error);
    // The session argument is both input and output: the renewed token must reach the caller, so
    // that later calls do not prompt again.
    EXPECT_EQ(session, token_of('g'));
    const std::vector<std::string> requests = server.requests();
    // The first request still carries the old token and the repeated one the new token. The repeat
    // must not contain the password that was typed for the renewal.
    EXPECT_EQ(json_string(Json::parse(requests.front()), "admin_session", ""), token_of('s'));
    EXPECT_EQ(json_string(Json::parse(requests.back()), "admin_session", ""), token_of('g'));
    EXPECT_EQ(Json::parse(requests.back()).find("password"), nullptr);
}

TEST(ActiveAdminCall, OtherErrorsAndFailedSignInPassThrough) {
    ActionScript script;
    // The two calls below take one AdminSave answer each: first a validation error, then a refusal
    // that asks for authentication.
    script.add("AdminSave", R"({"ok":false,"error":"otp_length must be 4 to 10"})");
    script.add("AdminSave", R"({"ok":false,"error":"administrator authentication required"})");
    script.add("AdminAuthStatus", R"({"ok":true,"configured":true})");
    ScriptedServer server(script.script());
    ScriptedDialogs dialogs;  // the renewal's dialog is cancelled
    std::string session = token_of('s');
    const Json config = Json::object();
    Json response;
    std::wstring error;
    EXPECT_FALSE(active_admin_call(session, nullptr, "AdminSave", &config, L"", L"", response, error));
    EXPECT_EQ(error, L"otp_length must be 4 to 10");
    // Has to be checked before the second call, which does open a dialog.
    EXPECT_TRUE(dialogs.prompts.empty());
    EXPECT_FALSE(active_admin_call(session, nullptr, "AdminSave", &config, L"", L"", response, error));
    // When the renewal fails, its own error replaces the service's refusal, and the old session is
    // kept.
    EXPECT_EQ(error, L"Administrator access was cancelled.");
    EXPECT_EQ(session, token_of('s'));
}

}  // namespace
}  // namespace admin
}  // namespace kiv
