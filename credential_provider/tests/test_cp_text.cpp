// The text helpers and the minimal readers, as tables of inputs and what the tile must
// read from them; the readers' quirks (first occurrence wins, no escapes decoded) are
// part of how the configuration and the service answers are read.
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

TEST(PolicyUserName, GivesTheLowerCaseBareNameWhateverTheSpelling) {
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    const Case cases[] = {
        {L"  CORP\\Ivan.Petrov  ", L"ivan.petrov"},
        {L"Ivan@corp.example", L"ivan"},
        {L"corp/IVAN", L"ivan"},
        {L" .\\Admin@x ", L"admin"},
        {L"ivan\\", L"ivan\\"},  // nothing after the separator: the whole trimmed text
        {L"@corp", L""},
        {L"   ", L""},
        {L"BUILTIN\\\u0410\u0434\u043c\u0438\u043d\u0438\u0441\u0442\u0440\u0430\u0442\u043e\u0440\u044b",
         L"\u0430\u0434\u043c\u0438\u043d\u0438\u0441\u0442\u0440\u0430\u0442\u043e\u0440\u044b"},
    };
    for (const Case& c : cases) EXPECT_EQ(PolicyUserName(c.in), c.out) << "input: " << c.in.size() << " chars";
}

TEST(Trim, RemovesWhiteSpaceOnBothEndsOnly) {
    EXPECT_EQ(Trim(L" \t\r\n ivan petrov \n"), L"ivan petrov");
    EXPECT_EQ(Trim(L"\t\t"), L"");
    EXPECT_EQ(Trim(L""), L"");
}

TEST(Utf8, RoundTripsCyrillicAndKeepsTextCutInsideACharacter) {
    const std::wstring name = L"\u0418\u0432\u0430\u043d";
    EXPECT_EQ(Utf8ToWide(WideToUtf8(name)), name);
    std::string cut = WideToUtf8(L"{\"reason\":\"x\"}\u0416");
    cut.pop_back();  // half of the last character, as a length limit may leave it
    const std::wstring text = Utf8ToWide(cut);
    EXPECT_EQ(JsonStringValue(text, L"reason"), L"x");
    EXPECT_EQ(Utf8ToWide(""), L"");
}

TEST(JsonReaders, FindTheFirstQuotedKeyFollowedByAColon) {
    // The first occurrence decides, even when the real key comes later.
    const std::wstring reasonFirst = L"{\"reason\":\"required\",\"required\":true}";
    bool value = false;
    EXPECT_FALSE(JsonBool(reasonFirst, L"required", value));
    EXPECT_EQ(FindJsonValue(reasonFirst, L"required"), std::wstring::npos);

    const std::wstring spaced = L"{ \"required\" \t:\n false }";
    value = true;
    EXPECT_TRUE(JsonBool(spaced, L"required", value));
    EXPECT_FALSE(value);

    // Only the first four letters are compared.
    value = false;
    EXPECT_TRUE(JsonBool(L"{\"ok\":trueish}", L"ok", value));
    EXPECT_TRUE(value);

    for (const std::wstring text : {L"{\"ok\":\"true\"}", L"{\"ok\":1}", L"{\"ok\":null}", L"{}", L"{\"ok\":"}) {
        value = true;
        EXPECT_FALSE(JsonBool(text, L"ok", value));
        EXPECT_TRUE(value) << "left untouched";
    }
    // A key met first inside another object is read from there.
    value = false;
    EXPECT_TRUE(JsonBool(L"{\"per_user\":{\"enabled\":true},\"global\":{\"enabled\":false}}", L"enabled", value));
    EXPECT_TRUE(value);
}

TEST(JsonReaders, StringsTakeEscapedCharactersLiterally) {
    struct Case {
        std::wstring text;
        std::wstring value;
    };
    const Case cases[] = {
        {L"{\"reason\":\"invalid_code\"}", L"invalid_code"},
        {L"{\"reason\":\"a\\\"b\\\\c\\n\"}", L"a\"b\\cn"},
        {L"{\"reason\":\"\\u0041\"}", L"u0041"},
        {L"{\"reason\":\"unterminated", L"unterminated"},
        {L"{\"reason\":\"ends\\", L"ends\\"},
        {L"{\"reason\":42}", L""},
        {L"{\"other\":\"x\"}", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonStringValue(c.text, L"reason"), c.value);

    const std::wstring rows = L"[{\"login\":\"anna\"},{\"login\":\"ivan\"}]";
    EXPECT_EQ(JsonStringValueFrom(rows, L"login", rows.find(L"},{")), L"ivan");
    EXPECT_EQ(JsonStringValueFrom(rows, L"login", rows.size() + 5), L"");

    EXPECT_TRUE(JsonStringEquals(L"{\"status\":\"sent\"}", L"status", L"sent"));
    EXPECT_FALSE(JsonStringEquals(L"{\"status\":\"Sent\"}", L"status", L"sent"));
    EXPECT_FALSE(JsonStringEquals(L"{\"status\":null}", L"status", L""));
}

TEST(JsonReaders, StringArraysSkipWhatIsNotAString) {
    EXPECT_EQ(JsonStringArrayValues(L"{\"enabled_users\": [ \"ivan\" , 5, null, \"a\\\"b\",\"\"]}", L"enabled_users"),
              (std::vector<std::wstring>{L"ivan", L"a\"b", L""}));
    EXPECT_TRUE(JsonStringArrayValues(L"{\"enabled_users\":\"ivan\"}", L"enabled_users").empty());
    EXPECT_EQ(JsonStringArrayValues(L"{\"g\":[\"x\",\"y\"", L"g"), (std::vector<std::wstring>{L"x", L"y"}));
}

TEST(JsonReaders, UnsignedNumbersAreWholeAndBounded) {
    struct Case {
        std::wstring text;
        bool found;
        unsigned long value;
    };
    const Case cases[] = {
        {L"{\"retry_after\":25}", true, 25},
        {L"{\"retry_after\": 0 }", true, 0},
        {L"{\"retry_after\":-3}", false, 0},
        {L"{\"retry_after\":2.5}", false, 0},
        {L"{\"retry_after\":\"25\"}", false, 0},
        {L"{\"retry_after\":1234567890}", false, 0},
        {L"{}", false, 0},
    };
    for (const Case& c : cases) {
        unsigned long value = 777;
        EXPECT_EQ(JsonUnsignedValue(c.text, L"retry_after", value), c.found) << c.text.size();
        EXPECT_EQ(value, c.found ? c.value : 777ul);
    }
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

TEST(SecureClear, LeavesNothingOfTheSecretInTheBuffer) {
    std::wstring secret = L"correct horse battery staple";
    const wchar_t* data = secret.data();
    const std::size_t length = secret.size();
    SecureClear(secret);
    EXPECT_TRUE(secret.empty());
    for (std::size_t i = 0; i < length; ++i) EXPECT_EQ(data[i], L'\0');
}

}  // namespace
