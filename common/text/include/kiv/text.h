// Text at the Windows boundary: UTF-8 inside the service, UTF-16 for Windows calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// Strict conversions: input that is not valid UTF-8 (or UTF-16 that cannot be
// converted back) yields the empty string, never a lossy substitute.
std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);

// Without leading and trailing characters for which iswspace is true.
std::wstring trim_wide(std::wstring_view text);

// The bytes for which the classic-locale isspace is true (space, tab, line feed, vertical
// tab, form feed, carriage return).
bool is_ascii_space(char c) noexcept;

// Without leading and trailing bytes for which is_ascii_space is true.
std::string trim_ascii(std::string_view text);
// The same part of `text`, in place.
std::string_view trim_ascii_view(std::string_view text);

// True when the value is at most max_bytes long and has no carriage return or line feed.
bool is_single_line_value(std::string_view value, std::size_t max_bytes);

}  // namespace kiv
