#include "kiv/event_log.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "kiv/printable.h"
#include "kiv/text.h"
#include "kiv/win_handle.h"
#include "kiv/wine.h"

namespace kiv {

namespace {

constexpr std::size_t kMaxInsertChars = 512;

const std::vector<EventDefinition> kEvents = {
    {KIV_EVENT_SERVICE_STARTED, EVENTLOG_INFORMATION_TYPE, 0, "service started"},
    {KIV_EVENT_SERVICE_STOPPED, EVENTLOG_INFORMATION_TYPE, 0, "service stopped"},
    {KIV_EVENT_SERVICE_CANNOT_START, EVENTLOG_ERROR_TYPE, 1, "service cannot start"},
    {KIV_EVENT_FILTER_OFF, EVENTLOG_WARNING_TYPE, 0, "filter off while two-factor sign-in is on"},
    {KIV_EVENT_CONFIG_UNREADABLE, EVENTLOG_ERROR_TYPE, 2, "configuration unreadable"},
    {KIV_EVENT_TOTP_RECORD_DAMAGED, EVENTLOG_WARNING_TYPE, 1, "authenticator code record damaged"},
    {KIV_EVENT_SECOND_FACTOR_ACCEPTED, EVENTLOG_INFORMATION_TYPE, 2, "second factor accepted"},
    {KIV_EVENT_SECOND_FACTOR_REFUSED, EVENTLOG_WARNING_TYPE, 3, "second factor refused"},
    {KIV_EVENT_CODE_NOT_SENT, EVENTLOG_WARNING_TYPE, 3, "code not sent"},
    {KIV_EVENT_ADMIN_SIGNIN_ACCEPTED, EVENTLOG_INFORMATION_TYPE, 1, "administrator sign-in accepted"},
    {KIV_EVENT_ADMIN_SIGNIN_REFUSED, EVENTLOG_WARNING_TYPE, 1, "administrator sign-in refused"},
    {KIV_EVENT_CONFIG_SAVED, EVENTLOG_INFORMATION_TYPE, 0, "configuration saved"},
    {KIV_EVENT_LOCKOUT_REFUSED, EVENTLOG_WARNING_TYPE, 1, "change refused by the lock-out guard"},
    {KIV_EVENT_TILE_HELD, EVENTLOG_WARNING_TYPE, 2, "tile held a user while the service is down"},
    {KIV_EVENT_TILE_FAIL_OPEN, EVENTLOG_WARNING_TYPE, 2, "tile failed open while the service is down"},
    {KIV_EVENT_TILE_NOT_REQUIRED, EVENTLOG_INFORMATION_TYPE, 2, "tile found no second factor needed"},
    {KIV_EVENT_TILE_CONFIG_UNREADABLE, EVENTLOG_ERROR_TYPE, 2, "tile cannot read the configuration"},
    {KIV_EVENT_DIRECTORY_OFFLINE, EVENTLOG_WARNING_TYPE, 3, "directory did not answer"},
    {KIV_EVENT_DIRECTORY_RECORD_HELD, EVENTLOG_ERROR_TYPE, 3, "directory record held a user"},
};

// Guards g_recorder and, through deliver, the reports_ list of the recorder it points to.
std::mutex g_recorderMutex;
TestOnlyScopedEventRecorder* g_recorder = nullptr;

// Under Wine only: one line per report, "id<TAB>type<TAB>string...", appended whole, into a
// data folder that exists: the record never creates the folder, which the setup program
// and the service make with its access list.
void record_for_wine(const EventReport& report) {
    std::string line = std::to_string(report.id) + "\t" + std::to_string(report.type);
    for (const std::wstring& text : report.strings) line += "\t" + wide_to_utf8(text);
    line += "\r\n";
    UniqueFile file(::CreateFileW(wine_event_record_path().c_str(), FILE_APPEND_DATA,  // fails without the folder
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    DWORD written = 0;
    ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

struct EventSource {
    HANDLE handle;
    ~EventSource() {
        if (handle != nullptr) ::DeregisterEventSource(handle);
    }
};

void write_event(const EventReport& report) {
    // These pointers refer to the buffers inside report.strings, which must stay unchanged until
    // ReportEventW returns.
    std::vector<LPCWSTR> strings;
    strings.reserve(report.strings.size());
    for (const std::wstring& text : report.strings) strings.push_back(text.c_str());
    // The source lives until the end of this if statement, so its destructor closes the handle
    // right after the report. When registration fails the event is skipped, but the Wine record
    // below is still written.
    if (EventSource source{::RegisterEventSourceW(nullptr, kEventSourceName)}; source.handle != nullptr) {
        ::ReportEventW(source.handle, report.type, 0, report.id, nullptr, static_cast<WORD>(strings.size()), 0,
                       strings.empty() ? nullptr : strings.data(), nullptr);
    }
    if (running_under_wine()) record_for_wine(report);
}

void deliver(DWORD id, std::vector<std::wstring> strings) {
    const EventDefinition* definition = find_event_definition(id);
    if (definition == nullptr) return;
    EventReport report;
    report.id = id;
    report.type = definition->type;
    // An event with 3 inserts given 2 strings gets an empty third; given 4, it loses the last.
    // Every placeholder of the message thus has a string.
    strings.resize(definition->inserts);
    for (std::wstring& text : strings) report.strings.push_back(event_insert_text(text));
    {
        // Held while the recorder stores the report, because its destructor takes the same lock
        // and so cannot finish in between. The real write happens after the lock is released.
        std::lock_guard<std::mutex> lock(g_recorderMutex);
        if (g_recorder != nullptr) {
            g_recorder->record(std::move(report));
            return;
        }
    }
    write_event(report);
}

}  // namespace

const std::vector<EventDefinition>& event_definitions() { return kEvents; }

const EventDefinition* find_event_definition(DWORD id) {
    for (const EventDefinition& definition : kEvents) {
        if (definition.id == id) return &definition;
    }
    return nullptr;
}

std::wstring event_insert_text(std::wstring_view text) {
    const std::wstring printable = printable_text(text, kMaxInsertChars);
    std::wstring safe;
    safe.reserve(printable.size());
    for (const wchar_t c : printable) {
        safe.push_back(c == L'%' && !safe.empty() && safe.back() == L'%' ? L'\xFF05' : c);
    }
    return safe;
}

void report_event(DWORD id, std::initializer_list<std::wstring> strings) {
    deliver(id, std::vector<std::wstring>(strings));
}

void report_event_utf8(DWORD id, std::initializer_list<std::string_view> strings) {
    std::vector<std::wstring> wide;
    wide.reserve(strings.size());
    // Text that fails to convert still takes its place as an empty string, so the later strings
    // keep their insert numbers.
    for (std::string_view text : strings) wide.push_back(utf8_to_wide(text));
    deliver(id, std::move(wide));
}

bool register_event_source(const std::wstring& message_file, std::wstring& error, const wchar_t* key_path) {
    HKEY raw = nullptr;
    LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                       nullptr, &raw, nullptr);
    if (status != ERROR_SUCCESS) {
        error = L"event source key cannot be created, error=" + std::to_wstring(status);
        return false;
    }
    UniqueRegKey key(raw);
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    status = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                              reinterpret_cast<const BYTE*>(message_file.c_str()),
                              static_cast<DWORD>((message_file.size() + 1) * sizeof(wchar_t)));
    if (status == ERROR_SUCCESS) {
        status = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                  sizeof(types));
    }
    if (status != ERROR_SUCCESS) {
        error = L"event source value cannot be written, error=" + std::to_wstring(status);
        return false;
    }
    return true;
}

// Deletes the key with everything below it. The result is ignored, which is why a missing key
// passes quietly.
void unregister_event_source(const wchar_t* key_path) { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_path); }

std::wstring wine_event_record_path() {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
    // 0 means the variable is unset or empty; a length of MAX_PATH or more means it did not fit
    // and the buffer cannot be used. Both fall back to the fixed folder.
    const std::wstring base = length == 0 || length >= MAX_PATH ? L"C:\\ProgramData" : std::wstring(buffer, length);
    return base + L"\\KivRdp\\wine-events.txt";
}

TestOnlyScopedEventRecorder::TestOnlyScopedEventRecorder() {
    std::lock_guard<std::mutex> lock(g_recorderMutex);
    // Remembering the previous recorder makes a stack: the inner one receives all reports while it
    // lives, so recorders must be destroyed in reverse order of construction.
    previous_ = std::exchange(g_recorder, this);
}

TestOnlyScopedEventRecorder::~TestOnlyScopedEventRecorder() {
    std::lock_guard<std::mutex> lock(g_recorderMutex);
    g_recorder = previous_;
}

// Takes no lock itself, since deliver calls it with g_recorderMutex held and locking that mutex
// again on the same thread would be undefined behaviour.
void TestOnlyScopedEventRecorder::record(EventReport report) { reports_.push_back(std::move(report)); }

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// reporting.
std::vector<EventReport> TestOnlyScopedEventRecorder::reports() const {
    std::lock_guard<std::mutex> lock(g_recorderMutex);
    return reports_;
}

std::vector<EventReport> TestOnlyScopedEventRecorder::reports(DWORD id) const {
    std::lock_guard<std::mutex> lock(g_recorderMutex);
    std::vector<EventReport> matching;
    for (const EventReport& report : reports_) {
        if (report.id == id) matching.push_back(report);
    }
    return matching;
}

}  // namespace kiv
