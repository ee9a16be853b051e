// Which sign-in names the tile's log may carry. People type passwords into the name field by
// mistake; a text that is no account is logged by its length only, never by its letters.
#pragma once

#include <string>

namespace kiv::tile {

// A name that is an account: the DOMAIN\name a typed name resolved to, or a name Windows
// listed on the logon screen. Remembered for the process (a bounded set).
void note_account_name(const std::wstring& name);
// The name itself when noted, else "(unresolved name, length N)".
std::wstring name_for_log(const std::wstring& name);

}  // namespace kiv::tile
