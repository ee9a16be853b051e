// The text of a message that carries a one-time code. Anyone at the logon screen can make the
// service send one to a user, so it holds nothing typed there: the computer's name, the
// account as the administrator stored it (or as Windows names it), each cleaned of control
// and format characters, in a layout of its own, and a warning never to pass the code on.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// The last line of every code message.
inline constexpr char kCodeWarningLine[] = "Never pass this code on to anyone: nobody will ever ask you for it.";

// "<computer>\n<title> (TTL <ttl>s)\n<account>\n<code>\n<warning>".
std::string code_message(const std::string& computer, const char* title, int ttl_sec, std::string_view account,
                         const std::string& code);

// The text as kiv::printable_utf8 leaves it (no control or format characters, no line or
// paragraph separators), at most 128 characters. Text that is not valid UTF-8 gives "".
std::string printable_name(std::string_view text);

// The name a code message gives a user: the login of the user's row; for a user without one
// (asked by an all-users or administrators rule) the account Windows resolves the typed name
// to, as DOMAIN\name; "" when the name is no account Windows knows, and then no code is sent.
std::string account_for_message(const std::string* row_login, const std::string& typed);

}  // namespace kiv
