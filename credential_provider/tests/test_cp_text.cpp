// The tile's text helpers as tables of inputs: the request escaper, the characters a name
// may not hold and the request lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_client.h"
#include "text.h"

namespace {

TEST(JsonEscape, EscapesEveryControlCharacterSoTheServiceCanParseTheLine) {
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    const Case cases[] = {
        {L"ivan", L"ivan"},
        {L"ivan\t", L"ivan\\t"},
        {L"a\"b\\c", L"a\\\"b\\\\c"},
        {L"l1\nl2\r", L"l1\\nl2\\r"},
        {std::wstring(L"x") + wchar_t(0x01) + wchar_t(0x1F) + L"\b\f", L"x\\u0001\\u001f\\b\\f"},
        {L"\u0418\u0432\u0430\u043d", L"\u0418\u0432\u0430\u043d"},
        {std::wstring(1, wchar_t(0x7F)), std::wstring(1, wchar_t(0x7F))},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out);

    // No character below U+0020 is ever copied as it is.
    std::wstring all;
    for (wchar_t c = 0; c < 0x20; ++c) all += c;
    for (const wchar_t c : JsonEscape(all)) EXPECT_GE(static_cast<unsigned>(c), 0x20u);
}

TEST(UncarriableCharacters, ControlsFormatsSeparatorsAndLoneSurrogatesOnly) {
    struct Case {
        const char* what;
        std::wstring text;
        bool refused;
    };
    const std::wstring ivan = L"ivan";
    const Case cases[] = {
        {"plain", L"CORP\\ivan.petrov@corp.example", false},
        {"Cyrillic, Greek, Turkish letters", L"\u0418\u0432\u0430\u043d \u03a3\u03c3 \u0130\u0131", false},
        {"a paired surrogate (U+1F600)", ivan + L"\xD83D\xDE00", false},
        {"U+0000 inside", ivan + wchar_t(0) + L"x", true},
        {"tab", L"ivan\tx", true},
        {"DEL", ivan + wchar_t(0x7F), true},
        {"C1 control U+0085", ivan + wchar_t(0x85), true},
        {"soft hyphen U+00AD", ivan + wchar_t(0xAD), true},
        {"Arabic letter mark U+061C", ivan + wchar_t(0x61C), true},
        {"zero width space U+200B", ivan + wchar_t(0x200B), true},
        {"right-to-left mark U+200F", ivan + wchar_t(0x200F), true},
        {"embedding U+202A", ivan + wchar_t(0x202A), true},
        {"override U+202E", ivan + wchar_t(0x202E), true},
        {"isolate U+2066", ivan + wchar_t(0x2066), true},
        {"isolate end U+2069", ivan + wchar_t(0x2069), true},
        {"line separator U+2028", ivan + wchar_t(0x2028), true},
        {"paragraph separator U+2029", ivan + wchar_t(0x2029), true},
        {"byte-order mark U+FEFF", wchar_t(0xFEFF) + ivan, true},
        {"tag character U+E0041", ivan + L"\xDB40\xDC41", true},
        {"lone high surrogate", ivan + wchar_t(0xD800), true},
        {"lone high surrogate before a letter", wchar_t(0xDBFF) + ivan, true},
        {"lone low surrogate", ivan + wchar_t(0xDC00), true},
        {"space U+0020 and no-break space U+00A0", L"ivan petrov\u00a0x", false},
        {"word joiner's neighbour U+2065 (unassigned)", ivan + wchar_t(0x2065), false},
    };
    for (const Case& c : cases) EXPECT_EQ(HoldsUncarriableCharacter(c.text), c.refused) << c.what;
}

TEST(RequestLines, AreCompactWithMembersInTheirFixedOrder) {
    const std::vector<std::wstring> groups = {L"Users", L"Remote Desktop Users"};
    EXPECT_EQ(GetPolicyRequest(L"ivan", groups),
              L"{\"action\":\"GetPolicy\",\"username\":\"ivan\",\"groups\":[\"Users\",\"Remote Desktop Users\"]}");
    EXPECT_EQ(RequestOtpRequest(L"CORP\\ivan", L"ID-1", {}),
              L"{\"action\":\"RequestOtp\",\"username\":\"CORP\\\\ivan\",\"challenge_id\":\"ID-1\",\"groups\":[]}");
    EXPECT_EQ(VerifyOtpRequest(L"ivan\t", L"12\"34", L"ID-1", {L"a\"b"}),
              L"{\"action\":\"VerifyOtp\",\"username\":\"ivan\\t\",\"code\":\"12\\\"34\",\"challenge_id\":\"ID-1\","
              L"\"groups\":[\"a\\\"b\"]}");
    EXPECT_EQ(GroupsJson({}), L"[]");
}

}  // namespace
