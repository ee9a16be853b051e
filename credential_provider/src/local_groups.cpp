/*
 * Reduces a user name to its bare account part and asks Windows, or the query held in group_query
 * when one is set, for that account's local groups; a failed lookup is logged and yields an empty
 * list.
 */
#include "local_groups.h"

#include <lm.h>

#include <utility>

#include "kiv/text.h"
#include "name_for_log.h"
#include "tile_log.h"

namespace kiv::tile {

namespace {

LocalGroupQuery group_query;  // empty: the Windows lookup

std::vector<std::wstring> look_up_groups(const std::wstring& name) {
    const LocalGroupAnswer answer = group_query ? group_query(name) : windows_local_group_query()(name);
    if (answer.status != 0) {
        log_line(L"NetUserGetLocalGroups failed user=" + name_for_log(name) + L" status=" +
                 std::to_wstring(answer.status));
        // Callers cannot tell this from a user who is in no group; only the log line shows the
        // difference.
        return {};
    }
    return answer.names;
}

}  // namespace

LocalGroupQuery windows_local_group_query() {
    return [](const std::wstring& name) {
        LocalGroupAnswer answer;
        LPBYTE buffer = nullptr;
        DWORD read = 0;
        DWORD total = 0;
        // The null server name means this computer, and MAX_PREFERRED_LENGTH has the call allocate
        // room for all entries.
        answer.status = ::NetUserGetLocalGroups(nullptr, name.c_str(), 0, LG_INCLUDE_INDIRECT, &buffer,
                                                MAX_PREFERRED_LENGTH, &read, &total);
        if (answer.status == NERR_Success && buffer != nullptr) {
            const auto* entries = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buffer);
            for (DWORD i = 0; i < read; ++i) {
                if (entries[i].lgrui0_name != nullptr) answer.names.emplace_back(entries[i].lgrui0_name);
            }
        }
        // The names were copied into answer.names above, so none points into this buffer.
        if (buffer != nullptr) ::NetApiBufferFree(buffer);
        return answer;
    };
}

TestOnlyScopedLocalGroupQuery::TestOnlyScopedLocalGroupQuery(LocalGroupQuery query)
    : ScopedOverride(group_query, std::move(query)) {}

std::vector<std::wstring> user_groups(const std::wstring& user) {
    std::wstring name = kiv::trim_wide(user);
    const std::size_t sep = name.find_last_of(L"\\/");
    // "CORP\ann" has sep 4 and keeps "ann" from index 5; "CORP\" has nothing after the separator
    // and stays whole.
    if (sep != std::wstring::npos && sep + 1 < name.size()) name = name.substr(sep + 1);
    const std::size_t at = name.find(L'@');
    if (at != std::wstring::npos) name.resize(at);
    if (name.empty()) return {};
    return look_up_groups(name);
}

}  // namespace kiv::tile
