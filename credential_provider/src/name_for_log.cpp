#include "name_for_log.h"

#include <mutex>
#include <unordered_set>

namespace kiv::tile {

namespace {

// A logon screen sees a handful of accounts; the set only bounds a process that lives long.
constexpr std::size_t kMaxNoted = 256;

std::mutex language_mutex;
std::unordered_set<std::wstring>& noted() {
    static std::unordered_set<std::wstring> names;
    return names;
}

}  // namespace

void note_account_name(const std::wstring& name) {
    if (name.empty()) return;
    std::lock_guard<std::mutex> lock(language_mutex);
    if (noted().size() >= kMaxNoted) noted().clear();
    noted().insert(name);
}

std::wstring name_for_log(const std::wstring& name) {
    {
        std::lock_guard<std::mutex> lock(language_mutex);
        if (noted().count(name) != 0) return name;
    }
    return L"(unresolved name, length " + std::to_wstring(name.size()) + L")";
}

}  // namespace kiv::tile
