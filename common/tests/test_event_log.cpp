// The KivRdp event source: the message table the service program carries against the
// events the code reports, what a report hands to the Event Log, the source's registry
// key, and the record kept under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <set>
#include <string>
#include <vector>

#include "kiv/event_log.h"
#include "kiv/win_handle.h"
#include "kiv/wine.h"
#include "test_basics.h"

namespace kiv {
namespace {

// Frees the module when the test's scope ends, so an ASSERT that returns early does not leave it
// mapped.
struct DataModule {
    HMODULE handle;
    ~DataModule() {
        if (handle != nullptr) ::FreeLibrary(handle);
    }
};

// Every message id in the module's message table (RT_MESSAGETABLE, resource 1).
std::set<DWORD> message_ids(HMODULE module) {
    // A module without the table, or one whose table cannot be locked, gives an empty set, which
    // the final comparison in the test then reports as a mismatch.
    std::set<DWORD> ids;
    HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MESSAGETABLE);
    if (resource == nullptr) return ids;
    HGLOBAL loaded = ::LoadResource(module, resource);
    // The pointer leads into the mapped module itself, so the ids are copied into the set and
    // nothing returned depends on the module staying loaded.
    const auto* data = static_cast<const MESSAGE_RESOURCE_DATA*>(::LockResource(loaded));
    if (data == nullptr) return ids;
    // Blocks is declared with one element but runs on for NumberOfBlocks entries. Each covers a
    // closed range, hence the <= below: LowId 2000 and HighId 2002 give three ids.
    for (DWORD block = 0; block < data->NumberOfBlocks; ++block) {
        for (DWORD id = data->Blocks[block].LowId; id <= data->Blocks[block].HighId; ++id) ids.insert(id);
    }
    return ids;
}

// Renders a message from the module's own table with the given strings in place of %1, %2 and so
// on. An empty result means that FormatMessageW failed, for instance because the id is not in the
// table.
std::wstring format_message(HMODULE module, DWORD id, const std::vector<std::wstring>& inserts) {
    std::vector<DWORD_PTR> arguments;
    // Only pointers are stored here, so inserts must stay alive and unchanged until FormatMessageW
    // returns.
    for (const std::wstring& text : inserts) arguments.push_back(reinterpret_cast<DWORD_PTR>(text.c_str()));
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the buffer parameter is really the address of a pointer that receives
    // the text, and with ARGUMENT_ARRAY the last one is a plain array of DWORD_PTR; both casts
    // follow from these flags.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                         module, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buffer), 0,
                         arguments.empty() ? nullptr : reinterpret_cast<va_list*>(arguments.data()));
    // The system allocated the text with LocalAlloc. It is held here until the returned string has
    // been copied from it.
    UniqueLocal owned(buffer);
    return length == 0 ? std::wstring() : std::wstring(buffer, length);
}

TEST(EventMessages, EveryReportedEventHasItsMessageInTheServiceProgram) {
    const std::wstring service = test::path_from_environment(L"KIV_SERVICE_EXE");
    ASSERT_FALSE(service.empty()) << "KIV_SERVICE_EXE is not set";
    // Mapped as data, the service program is not started and its imports are not loaded, yet its
    // resources and messages can be read.
    DataModule module{::LoadLibraryExW(service.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)};
    ASSERT_NE(module.handle, nullptr) << "error " << ::GetLastError();

    // Collects the ids the code defines: insert() tells a repeated id by its second member, and
    // the full set is compared with the module's table at the end.
    std::set<DWORD> defined;
    for (const EventDefinition& event : event_definitions()) {
        SCOPED_TRACE(event.name);
        EXPECT_TRUE(defined.insert(event.id).second) << "id " << event.id << " defined twice";
        std::vector<std::wstring> inserts;
        // Numbered from 1 as the message's own parameters are, so an event with two inserts gets
        // "<insert 1>" and "<insert 2>", and a missing one can be told from the other.
        for (std::size_t i = 1; i <= event.inserts; ++i) inserts.push_back(L"<insert " + std::to_wstring(i) + L">");
        const std::wstring text = format_message(module.handle, event.id, inserts);
        ASSERT_FALSE(text.empty()) << "no message for id " << event.id << " (error " << ::GetLastError() << ")";
        // Each string a report carries shows, and the message asks for no more than that.
        for (const std::wstring& insert : inserts) EXPECT_NE(text.find(insert), std::wstring::npos) << event.id;
        // The placeholders hold no percent sign, so one found here comes from the message text
        // itself.
        EXPECT_EQ(text.find(L'%'), std::wstring::npos) << event.id;
        EXPECT_TRUE(event.type == EVENTLOG_INFORMATION_TYPE || event.type == EVENTLOG_WARNING_TYPE ||
                    event.type == EVENTLOG_ERROR_TYPE);
    }
    // Nor is there a message that nothing reports (a number listed to administrators in vain).
    EXPECT_EQ(message_ids(module.handle), defined);
}

TEST(EventMessages, InsertsAreMadeSafeToShow) {
    struct Case {
        const wchar_t* what;
        std::wstring text;
        std::wstring shown;
    };
    // The limit counts UTF-16 units, and a surrogate pair that starts within it is kept whole: 511
    // x's and a pair give 513 units, while after 512 x's the pair is dropped. Some literals are
    // split because a \x escape would swallow following hex digits, such as the "a" of "an". The
    // NUL case passes its length, 5, since the text would otherwise end at the NUL.
    const Case cases[] = {
        {L"plain", L"CORP\\ivan", L"CORP\\ivan"},
        {L"Cyrillic", L"\x0418\x0432\x0430\x043D", L"\x0418\x0432\x0430\x043D"},
        // Cleaned as a code message is: nothing that breaks a line, hides or reorders text.
        {L"a line break cannot forge a second line", L"ivan\r\n2000 admin signed in", L"ivan2000 admin signed in"},
        {L"tab and NUL", std::wstring(L"a\tb\0c", 5), L"abc"},
        {L"next line, line and paragraph separators",
         L"iv\x0085"
         L"an\x2028x\x2029y",
         L"ivanxy"},
        {L"a right-to-left override", L"admin\x202Etxt.exe", L"admintxt.exe"},
        {L"isolates and zero-width characters",
         L"\x2066iv\x200B"
         L"an\x2069\xFEFF",
         L"ivan"},
        {L"a tag character", L"ivan\xDB40\xDC41", L"ivan"},
        {L"a lone surrogate",
         L"iv\xD800"
         L"an\xDC00",
         L"ivan"},
        {L"a character outside the basic plane stays", L"smile \xD83D\xDE00", L"smile \xD83D\xDE00"},
        {L"the cut keeps a whole last character", std::wstring(511, L'x') + L"\xD83D\xDE00y",
         std::wstring(511, L'x') + L"\xD83D\xDE00"},
        {L"the cut never leaves half a character", std::wstring(512, L'x') + L"\xD83D\xDE00", std::wstring(512, L'x')},
        {L"one percent sign stays", L"50%", L"50%"},
        {L"a parameter reference is broken", L"%%1000",
         L"%\xFF05"
         L"1000"},
        {L"three percent signs", L"%%%", L"%\xFF05%"},
        {L"cut at 512 characters", std::wstring(600, L'x'), std::wstring(512, L'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<const void*>(c.what));
        EXPECT_EQ(event_insert_text(c.text), c.shown);
    }
}

TEST(EventReports, CarryTheDefinedTypeAndExactlyTheStringsTheMessageTakes) {
    // Declared before the inner recorder and outliving it, so the last report of the test can show
    // that the replaced recorder is back in place.
    const TestOnlyScopedEventRecorder outer;
    {
        const TestOnlyScopedEventRecorder inner;
        // This event takes three strings, so the fourth is dropped; the next takes two and is
        // given one, so an empty string fills the gap and the message still finds each insert.
        report_event(KIV_EVENT_SECOND_FACTOR_REFUSED, {L"ivan", L"totp", L"invalid_code", L"extra"});
        report_event(KIV_EVENT_TILE_HELD, {L"pipe unavailable"});
        report_event_utf8(KIV_EVENT_ADMIN_SIGNIN_ACCEPTED, {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"});
        // An id without a definition is not recorded, which is why four calls leave three reports.
        report_event(12345, {L"not an event of ours"});
        const std::vector<EventReport> reports = inner.reports();
        ASSERT_EQ(reports.size(), 3u);
        EXPECT_EQ(reports[0].type, EVENTLOG_WARNING_TYPE);
        EXPECT_EQ(reports[0].strings, (std::vector<std::wstring>{L"ivan", L"totp", L"invalid_code"}));
        EXPECT_EQ(reports[1].strings, (std::vector<std::wstring>{L"pipe unavailable", L""}));
        EXPECT_EQ(reports[2].type, EVENTLOG_INFORMATION_TYPE);
        // The eight UTF-8 bytes passed above become four UTF-16 characters.
        EXPECT_EQ(reports[2].strings, (std::vector<std::wstring>{L"\x0418\x0432\x0430\x043D"}));
    }
    // The inner recorder gone, reports reach the one it replaced.
    report_event(KIV_EVENT_CONFIG_SAVED, {});
    // Exactly one report also shows that those made under the inner recorder did not reach this
    // one.
    ASSERT_EQ(outer.reports().size(), 1u);
    EXPECT_EQ(outer.reports()[0].id, static_cast<DWORD>(KIV_EVENT_CONFIG_SAVED));
}

// Returns "<missing>" if the value cannot be read, which includes text too long for the buffer.
// The type is handed back through the last parameter.
std::wstring read_string_value(HKEY key, const wchar_t* name, DWORD& type) {
    wchar_t buffer[1024] = {};
    // Registry strings need not end in a NUL. Offering 2046 of the 2048 zeroed bytes keeps the
    // last character zero, so the result is terminated in any case.
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
        return L"<missing>";
    return buffer;
}

TEST(EventSource, RegistrationNamesTheMessageFileAndRemovalTakesTheKeyAway) {
    // A key of its own: services that other tests start register the real one meanwhile.
    const std::wstring parent = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\KivRdpTest-" + test::unique_suffix();
    const std::wstring source = parent + L"\\KivRdp";
    const std::wstring file = L"C:\\Program Files\\KivRdp\\KivRdpAuthService.exe";
    std::wstring error;
    ASSERT_TRUE(register_event_source(file, error, source.c_str())) << error;
    {
        // The block ends this handle's life before the key is removed below.
        UniqueRegKey key;
        ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, source.c_str(), 0, KEY_QUERY_VALUE, key.put()), ERROR_SUCCESS);
        DWORD type = 0;
        EXPECT_EQ(read_string_value(key.get(), L"EventMessageFile", type), file);
        EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
        DWORD types = 0, size = sizeof(types);
        ASSERT_EQ(
            ::RegQueryValueExW(key.get(), L"TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size),
            ERROR_SUCCESS);
        // The three type bits are 1, 2 and 4, so the stored mask must be exactly 7.
        EXPECT_EQ(types, static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE));
    }
    unregister_event_source(source.c_str());
    unregister_event_source(source.c_str());  // nothing left: no error, nothing else removed
    UniqueRegKey gone;
    EXPECT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, source.c_str(), 0, KEY_QUERY_VALUE, gone.put()),
              ERROR_FILE_NOT_FOUND);
    // Removal must stop at the source's own key: its parent is still there, and the test deletes
    // it itself.
    UniqueRegKey kept;
    EXPECT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_QUERY_VALUE, kept.put()), ERROR_SUCCESS);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, parent.c_str());
}

TEST(EventReports, UnderWineEachReportIsAlsoRecordedInTheDataFolder) {
    if (!running_under_wine()) GTEST_SKIP() << "Windows keeps the real Event Log";
    const std::wstring dir = test::unique_temp_path(L"kivevents-");
    ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr));
    // The record's path follows ProgramData, so the override has to be in place before the path is
    // asked for or anything is reported.
    const test::EnvironmentOverride program_data(L"ProgramData", dir);
    EXPECT_EQ(wine_event_record_path(), dir + L"\\KivRdp\\wine-events.txt");
    // No data folder yet: the record does not make one (that is the setup program's and the
    // service's, with its access list).
    report_event(KIV_EVENT_CONFIG_SAVED, {});
    EXPECT_EQ(::GetFileAttributesW((dir + L"\\KivRdp").c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(::CreateDirectoryW((dir + L"\\KivRdp").c_str(), nullptr));
    report_event(KIV_EVENT_SECOND_FACTOR_ACCEPTED, {L"ivan\r\n1000", L"totp"});
    report_event_utf8(KIV_EVENT_LOCKOUT_REFUSED, {"enable 2FA only after verifying at least one user"});
    // One line per report: id, type, then the strings, parted by tabs and ended by CRLF. The line
    // break inside "ivan\r\n1000" is gone, so it cannot start a line of its own. The report made
    // before the folder existed is absent, not written later.
    EXPECT_EQ(test::read_file(wine_event_record_path()),
              "2000\t4\tivan1000\ttotp\r\n"
              "3101\t2\tenable 2FA only after verifying at least one user\r\n");
    // With an error code remove_all does not throw on a failed deletion, so leftover files do not
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(dir), ignored);
}

}  // namespace
}  // namespace kiv
