// The real window in directory mode under a display, against a real domain controller
// (prepared_domain.py inside dc_fixture.py, with more records than one page holds) and the
// real service program in console mode, bound as a host of "KivRdp Servers". Under Wine the
// window's Negotiate bind takes the explicit credentials of the person the case acts as.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "admin_window.h"
#include "bitmap_file.h"
#include "console_service.h"
#include "directory_view.h"
#include "json.h"
#include "kiv/directory_enrolment.h"
#include "kiv/pipe_client.h"
#include "kiv/text.h"
#include "kiv/totp.h"
#include "scripted_dialogs.h"
#include "window_driver.h"

namespace kiv {
namespace admin {
namespace {

using admin::test::ConsoleService;
using admin::test::pump;
using admin::test::ScriptedDialogs;
using admin::test::window_text;

std::wstring env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? utf8_to_wide(value) : std::wstring();
}

const std::wstring kDomain = env("KIV_DC_DOMAIN");
constexpr wchar_t kAdmin[] = L"admin";
constexpr wchar_t kPassword[] = L"Admin-Passw0rd-1";
constexpr int kDisplayNameColumn = 3;

bool contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// The record of a user as the directory holds it, read as the enrolment member; nullopt when
// there is none.
std::optional<Json> stored_record(const std::wstring& user) {
    TestOnlyScopedDirectoryCredentials as(
        DirectoryTestCredentials{kDomain, L"enroller", env("KIV_DC_USER_ENROLLER_PASSWORD")});
    std::string error;
    auto enrolment =
        DirectoryEnrolment::open(DirectoryServerChoice{env("KIV_DC_HOST"), DcRole::any}, L"", 20000, error);
    EXPECT_TRUE(enrolment) << error;
    if (!enrolment) return std::nullopt;
    DirectoryAccount account;
    EXPECT_EQ(enrolment->find_account(user, account, error), AccountFinding::found) << error;
    StoredRecord record;
    bool exists = false;
    EXPECT_TRUE(enrolment->read_record(enrolment->record_dn(account.sid), record, exists).ok());
    if (!exists || record.settings.size() != 1) return std::nullopt;
    return Json::parse(record.settings.front());
}

class DirectoryWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(env("DISPLAY").empty()) << "the window needs a display";
        dir_ = kiv::test::unique_temp_path(L"kivdirwin-");
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        Json config = Json::object();
        config["global"]["enabled"] = true;
        config["directory"]["mode"] = true;
        config["directory"]["server"] = wide_to_utf8(env("KIV_DC_HOST"));
        config["per_user"] = per_user_;
        const std::string text = config.dump();
        std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen((dir_ + L"\\config.json").c_str(), L"wb"), &std::fclose);
        ASSERT_TRUE(file);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file.get()), text.size());
        file.reset();
        // The service reads records as a host of the fleet does.
        service_ = std::make_unique<ConsoleService>(
            dir_ + L"\\config.json",
            std::vector<std::pair<const wchar_t*, std::wstring>>{
                {kTestOnlyDirectoryCredentialsVariable, kDomain + L"\\HOST1$:" + env("KIV_DC_HOST1_PASSWORD")}});
        ASSERT_TRUE(service_->wait_until_serving()) << "the service program did not come up";
    }
    void TearDown() override {
        if (state_ && state_->hwnd != nullptr && ::IsWindow(state_->hwnd)) {
            ::DestroyWindow(state_->hwnd);
            pump();
        }
        state_.reset();
        service_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(dir_), ignored);
    }
    // A new computer, as it were: the window closed, a new service with a file of its own.
    void restart() {
        TearDown();
        SetUp();
    }

    // Opens the window as this domain user (the first launch sets up administrator access)
    // and lets it list the records.
    void open_as(const std::wstring& user, const char* password_variable) {
        // One override at a time: a second, made before the first ends, would be undone by it.
        as_.reset();
        as_ = std::make_unique<TestOnlyScopedDirectoryCredentials>(
            DirectoryTestCredentials{kDomain, user, env(password_variable)});
        dialogs_.answers = {{0, kAdmin, kPassword}, {0, kAdmin, kPassword}};
        state_ = std::make_unique<State>();
        std::wstring error;
        ASSERT_EQ(open_admin_window(*state_, ::GetModuleHandleW(nullptr), SW_SHOWNORMAL, error), OpenResult::opened)
            << wide_to_utf8(error);
        pump();
    }
    State& state() { return *state_; }
    void click(int id) {
        ::SendMessageW(::GetDlgItem(state_->hwnd, id), BM_CLICK, 0, 0);
        pump();
    }
    void type(HWND field, const std::wstring& text) {
        ::SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        pump();
    }
    int item_count() { return test::item_count(state_->list); }
    std::wstring item_text(int index, int column) { return test::item_text(state_->list, index, column); }
    int selected_item() {
        return static_cast<int>(::SendMessageW(state_->list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    }
    std::wstring status_text() { return window_text(state_->status_line); }
    bool status_is_error() { return ::GetWindowLongPtrW(state_->status_line, GWLP_USERDATA) != 0; }
    // The list shows its last row, as scrolling to the end does.
    void show_last_row() {
        ::SendMessageW(state_->list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(item_count() - 1), FALSE);
        ::UpdateWindow(state_->list);
        pump();
    }
    void screenshot(const wchar_t* variable) {
        const std::wstring path = env(wide_to_utf8(variable).c_str());
        if (path.empty()) return;
        ::RedrawWindow(state_->hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        pump();
        EXPECT_TRUE(test::save_client_bitmap(state_->hwnd, path));
    }

    Json per_user_ = Json::object();  // this computer's own rows
    std::wstring dir_;
    std::unique_ptr<ConsoleService> service_;
    std::unique_ptr<TestOnlyScopedDirectoryCredentials> as_;
    ScriptedDialogs dialogs_;
    std::unique_ptr<State> state_;
};

// Runs first: the prepared records are then all the container holds.
TEST_F(DirectoryWindowTest, ListsThePreparedRecordsAPageAtATimeWithFilterAndCounts) {
    const int bulk = std::stoi(env("KIV_DC_BULK_RECORDS"));
    ASSERT_GT(bulk, static_cast<int>(kDirectoryPageSize));
    open_as(L"enroller", "KIV_DC_USER_ENROLLER_PASSWORD");
    EXPECT_EQ(window_text(state().hwnd), L"KIV-RDP - 2FA settings - Directory: " + env("KIV_DC_CONTAINER"));
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_EQ(item_count(), static_cast<int>(kDirectoryPageSize));
    // prepared_domain.py verifies every third record and revokes every tenth.
    int verified = 0;
    for (int i = 0; i < bulk; ++i) verified += i % 3 == 0 && i % 10 != 0 ? 1 : 0;
    const std::wstring counted = std::to_wstring(verified) + L" of " + std::to_wstring(bulk) + L" users verified. " +
                                 std::to_wstring(bulk - verified) + L" users are not yet protected.";
    EXPECT_TRUE(contains(status_text(), counted)) << wide_to_utf8(status_text());
    EXPECT_TRUE(contains(status_text(), L"1000 of " + std::to_wstring(bulk) + L" records listed"))
        << wide_to_utf8(status_text());

    wchar_t title[64] = {};
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT;
    column.pszText = title;
    column.cchTextMax = 64;
    ::SendMessageW(state().list, LVM_GETCOLUMNW, kDisplayNameColumn, reinterpret_cast<LPARAM>(&column));
    EXPECT_STREQ(title, L"Display name");

    show_last_row();
    EXPECT_EQ(item_count(), bulk) << wide_to_utf8(status_text());
    EXPECT_TRUE(contains(status_text(), std::to_wstring(bulk) + L" records listed. " + counted))
        << wide_to_utf8(status_text());

    // The filter reaches the display name too, and the rows of every page listed.
    type(state().filter_edit, L"page user 1099");
    ASSERT_EQ(item_count(), 1);
    EXPECT_EQ(item_text(0, 0), kDomain + L"\\page1099");
    EXPECT_EQ(item_text(0, kDisplayNameColumn), L"Page User 1099");
    EXPECT_EQ(item_text(0, 1), L"Not verified");  // 1099 is not a multiple of three
    type(state().filter_edit, L"page0300");
    ASSERT_EQ(item_count(), 1);
    EXPECT_EQ(item_text(0, 1), L"Revoked");  // verified, but revoked: it protects nobody
    type(state().filter_edit, L"page0003");
    ASSERT_EQ(item_count(), 1);
    EXPECT_EQ(item_text(0, 1), L"Verified");
    type(state().filter_edit, L"");
    EXPECT_EQ(item_count(), bulk);
    screenshot(L"KIV_ADMIN_SCREENSHOT_DIRECTORY");
}

TEST_F(DirectoryWindowTest, AnEnrolmentMemberAddsVerifiesEditsAndDeletesARecord) {
    open_as(L"enroller", "KIV_DC_USER_ENROLLER_PASSWORD");
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    ASSERT_FALSE(stored_record(L"alice"));

    click(kNewRowButton);
    type(state().login_edit, L"alice");
    click(kGenerateTotpButton);
    const std::wstring key = window_text(state().totp_edit);
    ASSERT_FALSE(key.empty());
    click(kApplyRowButton);
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_TRUE(contains(status_text(), kDomain + L"\\alice (Alice Example) was added")) << wide_to_utf8(status_text());
    const int item = selected_item();
    ASSERT_GE(item, 0);
    EXPECT_EQ(item_text(item, 0), kDomain + L"\\alice");
    EXPECT_EQ(item_text(item, kDisplayNameColumn), L"Alice Example");
    EXPECT_EQ(item_text(item, 1), L"Not verified");
    std::optional<Json> record = stored_record(L"alice");
    ASSERT_TRUE(record);
    EXPECT_EQ(json_string(*record, "totp_secret", ""), wide_to_utf8(key));
    EXPECT_FALSE(json_bool(*record, "verified", true));
    EXPECT_EQ(json_string(*record, "enrolled_by", ""), wide_to_utf8(kDomain) + "\\enroller");
    // The file of this computer gets no row for a directory user.
    EXPECT_TRUE(object_or_empty(state().config, "per_user").object_value.empty());

    // A second record for the same account is refused in words, nothing overwritten.
    click(kNewRowButton);
    type(state().login_edit, kDomain + L"\\alice");
    type(state().chat_id_edit, L"999");
    click(kApplyRowButton);
    EXPECT_TRUE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_EQ(json_string(*stored_record(L"alice"), "user_id", "x"), "");
    type(state().login_edit, L"");
    type(state().chat_id_edit, L"");

    // Send test and Verify through this host's service, which reads the record.
    ListView_SetItemState(state().list, item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    pump();
    ASSERT_EQ(window_text(state().login_edit), kDomain + L"\\alice");
    click(kSendTestButton);
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    std::string code;
    ASSERT_TRUE(totp_code_at(wide_to_utf8(key), static_cast<std::int64_t>(std::time(nullptr)), code));
    type(state().test_code_edit, L"000000" == utf8_to_wide(code) ? L"111111" : L"000000");
    click(kVerifyButton);
    EXPECT_TRUE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_FALSE(json_bool(*stored_record(L"alice"), "verified", true));
    type(state().test_code_edit, utf8_to_wide(code));
    click(kVerifyButton);
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_TRUE(contains(status_text(), L"now verified")) << wide_to_utf8(status_text());
    EXPECT_TRUE(json_bool(*stored_record(L"alice"), "verified", false));
    EXPECT_EQ(item_text(selected_item(), 1), L"Verified");
    screenshot(L"KIV_ADMIN_SCREENSHOT_DIRECTORY_VERIFIED");
    {
        // A host with a file of its own that never saw the record decides from the directory.
        const std::wstring other = kiv::test::unique_temp_path(L"kivdirhost-");
        ::CreateDirectoryW(other.c_str(), nullptr);
        const std::string text = R"({"global":{"enabled":true},"directory":{"mode":true,"server":")" +
                                 wide_to_utf8(env("KIV_DC_HOST")) + R"("}})";
        std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen((other + L"\\config.json").c_str(), L"wb"), &std::fclose);
        ASSERT_TRUE(file);
        std::fwrite(text.data(), 1, text.size(), file.get());
        file.reset();
        service_.reset();
        ConsoleService host(other + L"\\config.json", {{kTestOnlyDirectoryCredentialsVariable,
                                                        kDomain + L"\\HOST1$:" + env("KIV_DC_HOST1_PASSWORD")}});
        ASSERT_TRUE(host.wait_until_serving());
        const PipeExchangeResult answer =
            pipe_exchange(R"({"action":"GetPolicy","username":")" + wide_to_utf8(kDomain) +
                          R"(\\alice"})"
                          "\n");
        ASSERT_TRUE(answer.ok());
        const Json policy = Json::parse(answer.line);
        EXPECT_TRUE(json_bool(policy, "required", false)) << answer.line;
        EXPECT_TRUE(json_bool(policy, "totpConfigured", false)) << answer.line;
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(other), ignored);
    }
    service_ = std::make_unique<ConsoleService>(
        dir_ + L"\\config.json",
        std::vector<std::pair<const wchar_t*, std::wstring>>{
            {kTestOnlyDirectoryCredentialsVariable, kDomain + L"\\HOST1$:" + env("KIV_DC_HOST1_PASSWORD")}});
    ASSERT_TRUE(service_->wait_until_serving());

    // A new chat is a new target: the record is unverified until verified again.
    type(state().chat_id_edit, L"424242");
    click(kApplyRowButton);
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    record = stored_record(L"alice");
    ASSERT_TRUE(record);
    EXPECT_EQ(json_string(*record, "user_id", ""), "424242");
    EXPECT_FALSE(json_bool(*record, "verified", true));
    EXPECT_EQ(item_text(selected_item(), 1), L"Not verified");

    dialogs_.question_answers = {0};
    click(kDeleteRowButton);
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    ASSERT_EQ(dialogs_.questions.size(), 1u);
    EXPECT_TRUE(contains(dialogs_.questions[0].instruction, kDomain + L"\\alice"));
    EXPECT_FALSE(stored_record(L"alice"));
    for (int i = 0; i < item_count(); ++i) EXPECT_NE(item_text(i, 0), kDomain + L"\\alice");
}

TEST_F(DirectoryWindowTest, TheFleetDefaultsAreEditedInTheSameWindow) {
    open_as(L"enroller", "KIV_DC_USER_ENROLLER_PASSWORD");
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    type(state().default_chat_id_edit, L"-100777");
    click(kSaveButton);
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_TRUE(contains(status_text(), L"fleet's default target was written")) << wide_to_utf8(status_text());
    // Read back by a window opened afresh, and the file's own default target left alone.
    restart();
    open_as(L"enroller", "KIV_DC_USER_ENROLLER_PASSWORD");
    EXPECT_EQ(window_text(state().default_chat_id_edit), L"-100777");
    EXPECT_EQ(json_string(object_or_empty(state().config, "default_telegram"), "user_id", ""), "");
}

TEST_F(DirectoryWindowTest, AnyoneTheDirectoryWouldRefuseIsToldInWordsAndNothingIsWritten) {
    struct Case {
        const wchar_t* user;
        const char* password_variable;
        const wchar_t* sentence;
    };
    const Case cases[] = {
        {L"plainuser", "KIV_DC_USER_PLAINUSER_PASSWORD", L"it is not in \"KivRdp Enrolment\""},
        // A Restricted Admin session reaches the network as the computer.
        {L"HOST2$", "KIV_DC_HOST2_PASSWORD", L"no network credentials of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wide_to_utf8(c.user));
        open_as(c.user, c.password_variable);
        EXPECT_TRUE(status_is_error());
        EXPECT_TRUE(contains(status_text(), c.sentence)) << wide_to_utf8(status_text());
        EXPECT_EQ(item_count(), 0);
        click(kNewRowButton);
        type(state().login_edit, L"bob");
        type(state().chat_id_edit, L"5150");
        click(kApplyRowButton);
        EXPECT_TRUE(status_is_error()) << wide_to_utf8(status_text());
        EXPECT_FALSE(stored_record(L"bob"));
        restart();
    }
}

// Leaves records of alice and plainuser behind.
TEST_F(DirectoryWindowTest, ACsvFileGoesIntoTheDirectoryWholeOrNotAtAll) {
    const auto csv = [this](const wchar_t* name, const std::string& text) {
        const std::wstring path = dir_ + L"\\" + name;
        std::unique_ptr<FILE, int (*)(FILE*)> file(::_wfopen(path.c_str(), L"wb"), &std::fclose);
        EXPECT_TRUE(file);
        if (file) EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file.get()), text.size());
        return path;
    };
    struct Refused {
        const wchar_t* file;
        const char* text;
        const wchar_t* sentence;
    };
    // Line 2 is good each time: it must not be written either.
    const Refused refused[] = {
        {L"badchat.csv", "login,chat id\nalice,5001\nplainuser,12a4\n", L"Line 3 (plainuser): The chat id"},
        {L"unknown.csv", "login,chat id\nalice,5001\nnosuchuser,5003\n", L"Line 3 (nosuchuser): "},
    };
    const std::string good = "login,chat id\nalice,5001\nplainuser,5002\n";
    for (const Refused& c : refused) dialogs_.import_paths.push_back(csv(c.file, c.text));
    dialogs_.import_paths.push_back(csv(L"users.csv", good));
    dialogs_.import_paths.push_back(csv(L"again.csv", good));
    open_as(L"enroller", "KIV_DC_USER_ENROLLER_PASSWORD");
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    ASSERT_FALSE(stored_record(L"alice"));
    ASSERT_FALSE(stored_record(L"plainuser"));

    for (const Refused& c : refused) {
        SCOPED_TRACE(wide_to_utf8(c.file));
        click(kImportButton);
        EXPECT_TRUE(status_is_error()) << wide_to_utf8(status_text());
        EXPECT_TRUE(contains(status_text(), L"Nothing was imported into the directory from " + std::wstring(c.file)))
            << wide_to_utf8(status_text());
        EXPECT_TRUE(contains(status_text(), c.sentence)) << wide_to_utf8(status_text());
        EXPECT_FALSE(stored_record(L"alice"));
        EXPECT_FALSE(stored_record(L"plainuser"));
    }

    click(kImportButton);
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_TRUE(contains(status_text(), L"from users.csv: 2 added, 0 updated, 0 unchanged"))
        << wide_to_utf8(status_text());
    EXPECT_TRUE(contains(status_text(), L"not yet protected")) << wide_to_utf8(status_text());
    const std::optional<Json> alice = stored_record(L"alice");
    const std::optional<Json> plain = stored_record(L"plainuser");
    ASSERT_TRUE(alice);
    ASSERT_TRUE(plain);
    EXPECT_EQ(json_string(*alice, "user_id", ""), "5001");
    EXPECT_EQ(json_string(*plain, "user_id", ""), "5002");
    EXPECT_FALSE(json_bool(*alice, "verified", true));
    EXPECT_EQ(json_string(*alice, "enrolled_by", ""), wide_to_utf8(kDomain) + "\\enroller");
    // The users are records, not rows of this computer's file.
    EXPECT_TRUE(object_or_empty(state().config, "per_user").object_value.empty());
    // Listed afresh a page at a time: the new records may be on any page.
    for (int count = -1; count != item_count();) {
        count = item_count();
        show_last_row();
    }
    type(state().filter_edit, L"alice");
    ASSERT_EQ(item_count(), 1);
    EXPECT_EQ(item_text(0, 0), kDomain + L"\\alice");
    EXPECT_EQ(item_text(0, 1), L"Not verified");
    type(state().filter_edit, L"");

    // The same file again: every user already holds what it gives.
    click(kImportButton);
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_TRUE(contains(status_text(), L"from again.csv: 0 added, 0 updated, 2 unchanged"))
        << wide_to_utf8(status_text());
    EXPECT_EQ(stored_record(L"alice")->dump(), alice->dump());
    EXPECT_EQ(stored_record(L"plainuser")->dump(), plain->dump());
}

// Runs after the others: it leaves records behind.
TEST_F(DirectoryWindowTest, ThisComputersOwnUsersAreImportedOnceAfterAPreview) {
    per_user_ = Json::parse(R"({"1":{"id":1,"login":"bob","totp_secret":"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"},
        "2":{"id":2,"login":".\\localadmin","user_id":"7"},"3":{"id":3,"login":"nosuchuser","user_id":"8"}})");
    restart();
    open_as(L"enroller", "KIV_DC_USER_ENROLLER_PASSWORD");
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    ASSERT_TRUE(::IsWindowVisible(::GetDlgItem(state().hwnd, kImportHostButton)));
    ASSERT_FALSE(stored_record(L"bob"));

    // Cancelled at the preview: nothing is written.
    click(kImportHostButton);
    ASSERT_EQ(dialogs_.questions.size(), 1u) << wide_to_utf8(status_text());
    const std::wstring preview = dialogs_.questions[0].content;
    EXPECT_TRUE(contains(preview, L"would add 1")) << wide_to_utf8(preview);
    EXPECT_TRUE(contains(preview, L"left out 2")) << wide_to_utf8(preview);
    EXPECT_TRUE(contains(preview, L"localadmin")) << wide_to_utf8(preview);
    EXPECT_TRUE(contains(preview, L"nosuchuser")) << wide_to_utf8(preview);
    EXPECT_FALSE(stored_record(L"bob"));

    dialogs_.question_answers = {0};
    click(kImportHostButton);
    ASSERT_EQ(dialogs_.questions.size(), 2u);
    ASSERT_FALSE(status_is_error()) << wide_to_utf8(status_text());
    EXPECT_TRUE(contains(status_text(), L"added 1")) << wide_to_utf8(status_text());
    EXPECT_TRUE(contains(status_text(), L"not yet protected")) << wide_to_utf8(status_text());
    const std::optional<Json> record = stored_record(L"bob");
    ASSERT_TRUE(record);
    EXPECT_EQ(json_string(*record, "totp_secret", ""), "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
    // Listed afresh a page at a time: the new record may be on any page.
    for (int count = -1; count != item_count();) {
        count = item_count();
        show_last_row();
    }
    bool listed = false;
    for (int i = 0; i < item_count(); ++i) listed = listed || item_text(i, 0) == kDomain + L"\\bob";
    EXPECT_TRUE(listed);

    // A second time there is nothing new: no question, and nothing written.
    click(kImportHostButton);
    EXPECT_EQ(dialogs_.questions.size(), 2u);
    EXPECT_TRUE(contains(status_text(), L"Nothing new to import")) << wide_to_utf8(status_text());
    EXPECT_EQ(stored_record(L"bob")->dump(), record->dump());
    // The rows stay in this computer's file as they were.
    EXPECT_EQ(object_or_empty(state().config, "per_user").object_value.size(), 3u);
}

}  // namespace
}  // namespace admin
}  // namespace kiv
