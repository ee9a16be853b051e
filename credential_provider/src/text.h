// Small text helpers of the credential provider: trimming, UTF-8 conversion, the name key
// used for policy matching, the JSON escaper of the request lines, and the minimal readers
// that pick single values out of a service answer or the configuration text. The readers
// are not a JSON parser: each finds the first quoted occurrence of a key anywhere in the
// text, whatever object it belongs to.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

// Removes leading and trailing characters for which iswspace is true.
std::wstring Trim(const std::wstring& text);
// UTF-8 decoding of the exact bytes (a broken sequence, such as one cut by a length
// limit, becomes U+FFFD instead of losing the whole text); empty input gives "".
std::wstring Utf8ToWide(const std::string& bytes);
// UTF-16 to UTF-8 (a lone surrogate becomes U+FFFD); empty input gives "".
std::string WideToUtf8(const std::wstring& text);

// The bare account name for comparisons: trimmed, the part after the last '\' or '/'
// (when something follows it), the part before the first '@', every letter lower-cased
// locale-independently.
std::wstring PolicyUserName(const std::wstring& name);

// For a JSON string value: '"' and '\' get a backslash, LF/CR/TAB/BS/FF their short
// escapes, every other character below U+0020 "\u00XX".
std::wstring JsonEscape(const std::wstring& text);

// Position right after the colon that follows the first quoted occurrence of the key
// (white space skipped on both sides of the colon); npos when the key is missing or the
// first occurrence is not followed by a colon.
std::size_t FindJsonValue(const std::wstring& text, const std::wstring& key);
// true/false at the key's value (only the first four or five letters are looked at);
// anything else leaves value untouched and returns false ("not found").
bool JsonBool(const std::wstring& text, const std::wstring& key, bool& value);
// The string at the key's value, a backslash taking the next character literally; "" when
// the value is not a string or the key is missing.
std::wstring JsonStringValue(const std::wstring& text, const std::wstring& key);
// The same, with the quoted key looked for from `start` on.
std::wstring JsonStringValueFrom(const std::wstring& text, const std::wstring& key, std::size_t start);
// JsonStringValue compared exactly; false when missing or not a string.
bool JsonStringEquals(const std::wstring& text, const std::wstring& key, const std::wstring& expected);
// The strings of the array at the key's value; other elements are skipped.
std::vector<std::wstring> JsonStringArrayValues(const std::wstring& text, const std::wstring& key);
// A non-negative whole number at the key's value (digits only, at most 9 of them);
// false when the value is not such a number.
bool JsonUnsignedValue(const std::wstring& text, const std::wstring& key, unsigned long& value);

// Overwrites the characters with zeros (SecureZeroMemory) and empties the string.
void SecureClear(std::wstring& text) noexcept;
void SecureClear(std::string& bytes) noexcept;
