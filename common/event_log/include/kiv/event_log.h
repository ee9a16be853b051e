// The Windows Event Log of KivRdp: one event source, "KivRdp", under which the service
// and the logon tile report what an administrator's monitoring watches. The messages live
// in a message table (kivrdp_events.mc) that the service program carries; the source's
// registry key names that program.
#pragma once

#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kivrdp_events.h"

namespace kiv {

inline constexpr wchar_t kEventSourceName[] = L"KivRdp";
// Under HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KivRdp";

struct EventDefinition {
    DWORD id;
    WORD type;            // EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE or EVENTLOG_ERROR_TYPE
    std::size_t inserts;  // how many strings a report carries (%1 ... %n of its message)
    const char* name;
};

// Every event that any deliverable reports.
const std::vector<EventDefinition>& event_definitions();
// The definition of `id`, or null.
const EventDefinition* find_event_definition(DWORD id);

struct EventReport {
    DWORD id = 0;
    WORD type = 0;
    std::vector<std::wstring> strings;
};

// Reports one event under the KivRdp source. It never fails towards the caller: an event
// that cannot be written is lost, as a log line would be. The strings are cut or padded
// to the number the message takes and made safe to show (see event_insert_text). Under
// Wine, which keeps no readable Event Log, each report is also appended to
// wine-events.txt in the data folder when that folder exists, so whole-program tests can
// see it.
void report_event(DWORD id, std::initializer_list<std::wstring> strings);
// The same with UTF-8 strings (the service's own text).
void report_event_utf8(DWORD id, std::initializer_list<std::string_view> strings);

// An insertion string as it is handed to the Event Log: cleaned as a code message is
// (kiv::printable_text: a line break would forge a second line in exported logs, a
// direction override or a zero-width character would make a name read as another), cut at
// 512 characters, never inside one, and "%%" (which the Event Viewer would expand into
// another message) loses its second percent sign to U+FF05.
std::wstring event_insert_text(std::wstring_view text);

// Creates or updates the source's key: EventMessageFile = message_file, TypesSupported =
// information, warning and error. False with an error text when the key cannot be written.
// `key` (under HKEY_LOCAL_MACHINE) is the source's own unless a test names another.
bool register_event_source(const std::wstring& message_file, std::wstring& error, const wchar_t* key = kEventSourceKey);
// Removes the source's key; a key that is not there is no error.
void unregister_event_source(const wchar_t* key = kEventSourceKey);

// Where the Wine-only record of reports goes: %ProgramData%\KivRdp\wine-events.txt.
std::wstring wine_event_record_path();

// While one lives, reports go to it instead of the Event Log (and the Wine record): the
// test sees exactly what would have been handed to ReportEventW. They nest.
class TestOnlyScopedEventRecorder {
public:
    TestOnlyScopedEventRecorder();
    ~TestOnlyScopedEventRecorder();
    TestOnlyScopedEventRecorder(const TestOnlyScopedEventRecorder&) = delete;
    TestOnlyScopedEventRecorder& operator=(const TestOnlyScopedEventRecorder&) = delete;

    std::vector<EventReport> reports() const;
    // The reports with this id.
    std::vector<EventReport> reports(DWORD id) const;

    void record(EventReport report);

private:
    TestOnlyScopedEventRecorder* previous_;
    std::vector<EventReport> reports_;
};

}  // namespace kiv
