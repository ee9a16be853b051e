// The window in directory mode: the list's rows are the directory's records (a page at a
// time), the row buttons write records at once under the administrator's own Windows
// identity, and the default target is the fleet's (CN=Settings). The global switches and the
// rule lists stay this computer's, saved through the service as in file mode.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "directory_store.h"
#include "settings_model.h"

namespace kiv {
namespace admin {

// A button id of no control: the list reached its last row and the next page is wanted.
inline constexpr int kMoreRecordsAction = 1001;

struct DirectoryView {
    std::wstring container;                   // as configured; empty: CN=KivRdp,CN=Program Data under the domain
    std::wstring server;                      // as configured; empty: the locator
    bool managed = false;                     // Group Policy switched directory mode on
    std::unique_ptr<DirectoryEditor> editor;  // null while the directory refuses or is away
    std::vector<DirectoryEntry> entries;      // one per row of the editor, in the same order
    Json fleet_defaults = Json::object();     // bot_token, user_id, group_id as read
    DirectoryEditor::Counts counts;           // of the whole container, not only the pages listed
    bool listing_said = false;                // the status line still says how much is listed
    std::set<std::string> added_here;         // SIDs added since the listing began: a later page may hold them
};

// Whether the document (with Group Policy's settings over it) has directory mode on, and with
// which container and server.
bool directory_mode_of(const Json& config, const Json& managed, DirectoryView& view);

// What the window's title says it edits: "This computer" or "Directory: <container>".
std::wstring edited_store(const EditorState& state);

// True when another page of records can be listed.
bool has_more_records(const EditorState& state);

// The changes of the fleet's default target not written yet, by their labels.
std::vector<std::wstring> unwritten_fleet_defaults(const EditorState& state);

// Reload (which finds out whether directory mode is on) and, in directory mode, the buttons
// that act on records; false when the id is left to the file's editor.
bool press_directory_button(EditorState& state, int id, const EditorServices& services, ViewUpdate& update);

}  // namespace admin
}  // namespace kiv
