#include "name_for_log.h"

#include <mutex>
#include <unordered_set>

namespace {

// A logon screen sees a handful of accounts; the set only bounds a process that lives long.
constexpr std::size_t kMaxNoted = 256;

std::mutex g_mutex;
std::unordered_set<std::wstring>& Noted() {
    static std::unordered_set<std::wstring> names;
    return names;
}

}  // namespace

void NoteAccountName(const std::wstring& name) {
    if (name.empty()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Noted().size() >= kMaxNoted) Noted().clear();
    Noted().insert(name);
}

std::wstring NameForLog(const std::wstring& name) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (Noted().count(name) != 0) return name;
    }
    return L"(unresolved name, length " + std::to_wstring(name.size()) + L")";
}
