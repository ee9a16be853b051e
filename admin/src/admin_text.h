// Text helpers of the administrator window: UTF-8 on the pipe, UTF-16 in the window.
#pragma once

#include <string>
#include <string_view>

namespace kiv {
namespace admin {

// Strict conversions: an empty input, or one that does not convert (an unpaired
// surrogate, an invalid UTF-8 sequence), yields the empty string.
std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view text);

// Without the leading and trailing characters for which iswspace is true.
std::wstring trim(std::wstring_view text);

// Overwrites the characters with zeros, then empties the string.
void wipe(std::wstring& text);
void wipe(std::string& text);

}  // namespace admin
}  // namespace kiv
