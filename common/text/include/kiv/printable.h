// Text from outside (a typed user name, a name Telegram gives, a computer name) made fit to
// show someone who must be able to trust what they read: a Telegram message carrying a
// code, an insertion string of the Event Log. One routine for both, so that what one of
// them hides, the other hides too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// The text without control characters (C0, DEL, C1: line breaks among them), format
// characters (the invisible ones that reorder or hide text: zero-width characters,
// direction marks, embeddings, overrides and isolates, the byte-order mark, tags), line and
// paragraph separators and lone surrogates; at most `max_characters` characters (a
// character outside the basic plane counts once and is never split).
std::wstring printable_text(std::wstring_view text, std::size_t max_characters);

// The same for UTF-8. Text that is not valid UTF-8 gives "".
std::string printable_utf8(std::string_view text, std::size_t max_characters);

}  // namespace kiv
