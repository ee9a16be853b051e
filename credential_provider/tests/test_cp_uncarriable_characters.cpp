// The tile's text helpers as tables of inputs: the characters a name may not hold and the
// request lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json.h"
#include "kiv/text.h"
#include "sign_in_requests.h"
#include "uncarriable_characters.h"

namespace kiv::tile {

namespace {

// Whatever a user types, the line the tile sends parses back to exactly the texts typed: a
// quote, a backslash or a control character must neither break the line nor add a member.
TEST(RequestLines, CarryEveryTypedCharacterThroughTheServicesParser) {
    // Adds the 32 control characters from 0 to 0x1F one at a time, because a plain literal
    // containing a zero would end there when turned into a string.
    std::wstring controls;
    for (wchar_t c = 0; c < 0x20; ++c) controls += c;
    // The fifth text tries to close its own string and add a second "code" member. It has to come
    // back as plain text.
    const std::wstring texts[] = {
        L"ivan",
        L"ivan\t",
        L"a\"b\\c",
        L"l1\nl2\r",
        L"x\",\"code\":\"1",
        controls,
        L"\u0418\u0432\u0430\u043d",
        std::wstring(1, wchar_t(0x7F)),
    };
    for (const std::wstring& text : texts) {
        // The same text goes into all four places a caller can fill, so the escaping is tested for
        // each member and for a group name.
        std::string line = verify_otp_request(text, text, text, {text}).dump();
        // A raw line feed would end the request early. The cast matters for Cyrillic: its UTF-8
        // bytes lie above 0x7F and would be negative in a signed char.
        for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << line;
        // Duplicate keys are refused, so a smuggled second "code" could not pass unnoticed by
        // overwriting the first.
        const kiv::Json back = kiv::Json::parse(line, kiv::Json::DuplicateKeys::reject);
        const std::string utf8 = kiv::wide_to_utf8(text);
        // The fallback "?" equals none of the texts, so a missing member fails the comparison.
        for (const char* member : {"username", "code", "challenge_id"}) {
            EXPECT_EQ(kiv::json_string(back, member, "?"), utf8) << member;
        }
        ASSERT_EQ(back.find("groups")->array_or_empty().size(), 1u);
        EXPECT_EQ(back.find("groups")->array_value[0].string_value, utf8);
        // Five members are action, username, code, challenge_id and groups. A sixth would mean
        // that typed text had become structure.
        EXPECT_EQ(back.object_value.size(), 5u) << line;
    }
}

// Names are refused for characters that cannot be seen or that change how the text is shown, not
// for being outside ASCII.
TEST(UncarriableCharacters, ControlsFormatsSeparatorsAndLoneSurrogatesOnly) {
    struct Case {
        const char* what;
        std::wstring text;
        bool refused;
    };
    const std::wstring ivan = L"ivan";
    // Pairs must be decoded before judging. D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 =
    // U+1F600, which is allowed, while DB40 DC41 gives U+E0041, which is refused. A half without
    // its partner is refused wherever it stands. Ordinary and no-break spaces pass, and so does
    // U+2065, although its neighbour U+2066 does not.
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
    for (const Case& c : cases) EXPECT_EQ(holds_uncarriable_character(c.text), c.refused) << c.what;
}

// Compares whole lines, so an added space, a changed member order or a missing member fails. The
// members are in alphabetical order whatever the order of the arguments.
TEST(RequestLines, AreCompactAndCarryEachActionsMembers) {
    const std::vector<std::wstring> groups = {L"Users", L"Remote Desktop Users"};
    struct Case {
        kiv::Json request;
        std::string line;
    };
    // The builders change nothing in what they get: the tab after ivan is sent as an escape and
    // not trimmed. An empty group list is written as [] and not left out.
    const Case cases[] = {
        {get_policy_request(L"ivan", groups),
         "{\"action\":\"GetPolicy\",\"groups\":[\"Users\",\"Remote Desktop Users\"],\"username\":\"ivan\"}"},
        {request_otp_request(L"CORP\\ivan", L"ID-1", {}),
         "{\"action\":\"RequestOtp\",\"challenge_id\":\"ID-1\",\"groups\":[],\"username\":\"CORP\\\\ivan\"}"},
        {verify_otp_request(L"ivan\t", L"12\"34", L"ID-1", {L"a\"b"}),
         "{\"action\":\"VerifyOtp\",\"challenge_id\":\"ID-1\",\"code\":\"12\\\"34\",\"groups\":[\"a\\\"b\"],"
         "\"username\":\"ivan\\t\"}"},
        // An empty challenge (an authenticator code typed without a request) is still sent.
        {verify_otp_request(L"ivan", L"123456", L"", {}),
         "{\"action\":\"VerifyOtp\",\"challenge_id\":\"\",\"code\":\"123456\",\"groups\":[],\"username\":\"ivan\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.request.dump(), c.line);
}

}  // namespace

}  // namespace kiv::tile
