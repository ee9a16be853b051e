// What the service last answered "required" for, by account: a failure of the service
// never takes such an answer back, so a user it holds to a second factor cannot lose it
// by making the service fail.
#pragma once

#include <map>
#include <string>

#include "kiv/scoped_override.h"

namespace kiv::tile {

// After each answer of the service for `user`.
void remember_answer(const std::wstring& user, bool required);
// A resolved account by its own key; a name that resolves to nothing is held as strictly as
// any account of its bare name the service required.
bool required_earlier(const std::wstring& user);

// The names the service has answered "required" for start empty for the scope; what was
// remembered before comes back after it.
class TestOnlyScopedRequiredMemory : public kiv::ScopedOverride<std::map<std::string, std::string>> {
public:
    TestOnlyScopedRequiredMemory();
};

}  // namespace kiv::tile
