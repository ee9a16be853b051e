#include <gtest/gtest.h>

#include <string>

#include "code_message.h"
#include "kiv/account_lookup.h"

namespace kiv {
namespace {

TEST(CodeMessage, NamesKeepNothingThatHidesOrBreaksTheLayout) {
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "CORP\\alice", "CORP\\alice"},
        {"Cyrillic", "CORP\\\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "CORP\\\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
        {"line breaks and tabs", "ali\r\nce\tx\v\f", "alicex"},
        {"escape and NUL", std::string("a\x1b[31mb\0c", 10), "a[31mbc"},
        {"C1 control (NEL)",
         "a\xC2\x85"
         "b",
         "ab"},
        {"right-to-left override",
         "a\xE2\x80\xAE"
         "b",
         "ab"},
        {"zero-width space and joiner",
         "a\xE2\x80\x8B\xE2\x80\x8D"
         "b",
         "ab"},
        {"line and paragraph separators",
         "a\xE2\x80\xA8\xE2\x80\xA9"
         "b",
         "ab"},
        {"byte-order mark and soft hyphen",
         "a\xEF\xBB\xBF\xC2\xAD"
         "b",
         "ab"},
        {"isolates",
         "a\xE2\x81\xA6\xE2\x81\xA9"
         "b",
         "ab"},
        {"tag characters",
         "a\xF3\xA0\x80\x81"
         "b",
         "ab"},
        {"emoji stays",
         "a\xF0\x9F\x98\x80"
         "b",
         "a\xF0\x9F\x98\x80"
         "b"},
        {"not UTF-8",
         "a\xFF"
         "b",
         ""},
        {"long", std::string(300, 'x'), std::string(128, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_name(c.text), c.shown) << c.name;
    }
}

TEST(CodeMessage, FixedLayoutEndingWithTheWarning) {
    EXPECT_EQ(code_message("WS\n01", "KIV-RDP code", 90,
                           "CORP\\\xE2\x80\xAE"
                           "alice",
                           "123456"),
              std::string("WS01\nKIV-RDP code (TTL 90s)\nCORP\\alice\n123456\n") + kCodeWarningLine);
}

TEST(CodeMessage, TheRowsLoginOrTheAccountWindowsResolves) {
    const TestOnlyScopedAccountResolver resolver([](std::wstring_view typed) -> std::optional<ResolvedAccount> {
        if (typed == L"bob@evil.example" || typed == L"bob")
            return ResolvedAccount{L"CORP", L"bob", L"S-1-5-21-1-2-3-1001"};
        return std::nullopt;
    });
    const std::string login = "Alice";
    const std::string blank = "\r\n";
    EXPECT_EQ(account_for_message(&login, "https://evil.example/alice"), "Alice");
    EXPECT_EQ(account_for_message(nullptr, "bob@evil.example"), "CORP\\bob");
    EXPECT_EQ(account_for_message(&blank, "bob"), "CORP\\bob") << "a login with nothing printable";
    EXPECT_EQ(account_for_message(nullptr, "ghost"), "");
    EXPECT_EQ(account_for_message(nullptr, ""), "");
}

}  // namespace
}  // namespace kiv
