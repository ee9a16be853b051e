// The user's local groups, which the requests carry: the service completes them from the
// account database, and the fallback decides with them when the service cannot.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "kiv/scoped_override.h"

namespace kiv::tile {

// The user's local groups (nested included), looked up for the bare name.
std::vector<std::wstring> user_groups(const std::wstring& user);

// NetUserGetLocalGroups for one bare name: the status (0 = success) and the names.
struct LocalGroupAnswer {
    DWORD status = 0;
    std::vector<std::wstring> names;
};
using LocalGroupQuery = std::function<LocalGroupAnswer(const std::wstring& name)>;
LocalGroupQuery windows_local_group_query();

class TestOnlyScopedLocalGroupQuery : public kiv::ScopedOverride<LocalGroupQuery> {
public:
    explicit TestOnlyScopedLocalGroupQuery(LocalGroupQuery query);
};

}  // namespace kiv::tile
