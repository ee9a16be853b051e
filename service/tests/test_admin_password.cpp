#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "admin_test_support.h"
#include "auth_core.h"
#include "kiv/config_document.h"

namespace kiv {
namespace {

using admin_test::kEarlierHash;
using admin_test::kEarlierPassword;

// Every stored key below is the true PBKDF2 key (computed with Python's hashlib) of
// kEarlierPassword for its salt and count, so a refusal can only come from the rule the
// case names.
constexpr const char* kSalt = "EBESExQVFhcYGRobHB0eHw==";
constexpr const char* kKey = "p+cvDNkckuJdosvXCtlR+cv04A8ujRe65SMcyO0BB0k=";

// The count is passed as text so that cases can hold forms no integer could express, such as an
// empty field or a leading plus sign.
std::string hash_with(const std::string& iterations, const std::string& salt, const std::string& key) {
    return "PBKDF2v1:" + iterations + ":" + salt + ":" + key;
}

TEST(VerifyAdminPassword, AcceptsOnlyHashesThatMeetEveryRule) {
    struct Case {
        const char* name;
        std::string password;
        std::string stored;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"earlier hash, its password", kEarlierPassword, kEarlierHash, true},
        {"other version: 100000 iterations, 8-byte salt", admin_test::kOtherVersionPassword,
         admin_test::kOtherVersionHash, true},
        {"wrong password", "Earlier-Admin-Passw0rD", kEarlierHash, false},
        {"password with one more character", std::string(kEarlierPassword) + "x", kEarlierHash, false},
        {"empty password", "", kEarlierHash, false},
        {"tag alone", kEarlierPassword, "PBKDF2v1:", false},
        {"tag in lower case", kEarlierPassword, "pbkdf2v1:260000:" + std::string(kSalt) + ":" + kKey, false},
        {"another tag", kEarlierPassword, "PBKDF2v2:260000:" + std::string(kSalt) + ":" + kKey, false},
        {"99999 iterations (true key)", kEarlierPassword,
         hash_with("99999", kSalt, "YyenN9qz89yhB+NGQ3GX7NVJ+zWEsLmVXXc8oZ+xREk="), false},
        {"2000001 iterations (true key)", kEarlierPassword,
         hash_with("2000001", kSalt, "hcaYK00OMt17lxnEnEOEeTUzqe9UIpI9jSYlVLImfOk="), false},
        {"count with a sign", kEarlierPassword, hash_with("+260000", kSalt, kKey), false},
        {"count with a blank", kEarlierPassword, hash_with("260000 ", kSalt, kKey), false},
        {"count in exponent form", kEarlierPassword, hash_with("26e4", kSalt, kKey), false},
        {"empty count", kEarlierPassword, hash_with("", kSalt, kKey), false},
        {"huge count", kEarlierPassword, hash_with("18446744073709811616", kSalt, kKey), false},
        {"fourth field", kEarlierPassword, std::string(kEarlierHash) + ":extra", false},
        {"trailing colon", kEarlierPassword, std::string(kEarlierHash) + ":", false},
        {"no key field", kEarlierPassword, "PBKDF2v1:260000:" + std::string(kSalt), false},
        {"empty salt", kEarlierPassword, hash_with("260000", "", kKey), false},
        {"salt not base64", kEarlierPassword, hash_with("260000", "!!!!", kKey), false},
        {"key of 31 bytes", kEarlierPassword,
         hash_with("260000", kSalt, "p+cvDNkckuJdosvXCtlR+cv04A8ujRe65SMcyO0BBw=="), false},
        {"key of 33 bytes", kEarlierPassword,
         hash_with("260000", kSalt, "p+cvDNkckuJdosvXCtlR+cv04A8ujRe65SMcyO0BB0kA"), false},
        {"empty key", kEarlierPassword, hash_with("260000", kSalt, ""), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verify_admin_password(c.password, c.stored), c.accepted) << c.name;
    }
}

// True only for exactly chars base64 characters followed by exactly padding equals signs. 16 bytes
// are 128 bits, which need 22 characters of 6 bits plus two signs; 32 bytes need 43 plus one.
bool base64_run(const std::string& text, std::size_t chars, std::size_t padding) {
    if (text.size() != chars + padding) return false;
    for (std::size_t i = 0; i < chars; ++i) {
        const char c = text[i];
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
    }
    return text.compare(chars, padding, std::string(padding, '=')) == 0;
}

// "PBKDF2v1:260000:" + 24 base64 characters (16 bytes) + ":" + 44 (32 bytes).
bool has_new_hash_form(const std::string& hash) {
    const std::string prefix = "PBKDF2v1:260000:";
    if (hash.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = hash.substr(prefix.size());
    // Splitting at the first colon is enough: a further one would land in the key part, where
    // base64_run refuses it.
    const std::size_t colon = rest.find(':');
    return colon != std::string::npos && base64_run(rest.substr(0, colon), 22, 2) &&
           base64_run(rest.substr(colon + 1), 43, 1);
}

TEST(MakeAdminPasswordHash, WritesTheStoredFormWithAFreshSalt) {
    const std::string password = "correct horse battery";
    std::string first;
    std::string second;
    ASSERT_TRUE(make_admin_password_hash(password, first));
    ASSERT_TRUE(make_admin_password_hash(password, second));
    EXPECT_TRUE(has_new_hash_form(first)) << first;
    EXPECT_NE(first, second);
    EXPECT_TRUE(verify_admin_password(password, first));
    EXPECT_TRUE(verify_admin_password(password, second));
    EXPECT_FALSE(verify_admin_password(password + "!", first));
}

// The upper limit (4096 and 4097 bytes) is shown over the pipe, where AdminSetup and
// AdminReset report it.
TEST(MakeAdminPasswordHash, CountsThePasswordLengthInBytes) {
    struct Case {
        std::string password;
        bool accepted;
    };
    const std::string two_byte = "\xc3\xa4";  // one letter, two bytes
    const std::vector<Case> cases = {
        {std::string(7, 'p'), false},
        {std::string(8, 'p'), true},
        {two_byte + two_byte + two_byte + "p", false},      // 4 letters, 7 bytes
        {two_byte + two_byte + two_byte + two_byte, true},  // 4 letters, 8 bytes
        {"", false},
    };
    for (const Case& c : cases) {
        std::string hash = "untouched";
        EXPECT_EQ(make_admin_password_hash(c.password, hash), c.accepted) << c.password.size() << " bytes";
        if (c.accepted) {
            EXPECT_TRUE(verify_admin_password(c.password, hash)) << c.password.size() << " bytes";
        } else {
            EXPECT_EQ(hash, "untouched");
        }
    }
}

class AdminPasswordCheck : public ::testing::Test {
protected:
    void SetUp() override {
        const Json answer = core_->administration().admin_setup("Admin", "first-password");
        token_ = json_string(answer, "admin_session", "");
        ASSERT_FALSE(token_.empty()) << answer.dump();
    }

    admin_test::IsolatedConfig config_;
    std::shared_ptr<AuthCore> core_ = std::make_shared<AuthCore>();
    std::string token_;
};

constexpr const char* kWrongCredentials = R"({"error":"invalid administrator login or password","ok":false})";

// An overlong password is refused before any derivation: no stored hash is for it, and
// each derivation holds up the next administrator.
TEST_F(AdminPasswordCheck, PasswordOver4096BytesIsRefusedWithoutADerivation) {
    std::atomic<int> derivations{0};
    const TestOnlyScopedPasswordCheck counting([&](const std::string& password, const std::string& stored) {
        ++derivations;
        return verify_admin_password(password, stored);
    });
    EXPECT_EQ(core_->administration().admin_authenticate("Admin", std::string(65000, 'p')).dump(), kWrongCredentials);
    EXPECT_EQ(core_->administration().admin_authenticate("Admin", std::string(4097, 'p')).dump(), kWrongCredentials);
    EXPECT_EQ(derivations, 0);
    EXPECT_EQ(core_->administration().admin_authenticate("Admin", std::string(4096, 'p')).dump(), kWrongCredentials);
    EXPECT_EQ(derivations, 1);
    EXPECT_TRUE(json_bool(core_->administration().admin_authenticate("Admin", "first-password"), "ok", false));
    EXPECT_EQ(test::count_of(config_.log_text(), "administrator authentication rejected"), 3u);
}

// While one password check runs, the other administrator actions go on; a second check
// waits for the first.
TEST_F(AdminPasswordCheck, DerivationHoldsUpOnlyOtherPasswordChecks) {
    UniqueHandle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    const TestOnlyScopedPasswordCheck blocking([&](const std::string& password, const std::string& stored) {
        const int now_inside = ++inside;
        if (now_inside > most_inside) most_inside = now_inside;
        SetEvent(entered.get());
        WaitForSingleObject(release.get(), test::kHangGuardMs);
        const bool accepted = verify_admin_password(password, stored);
        --inside;
        return accepted;
    });

    auto first = std::async(std::launch::async,
                            [&] { return core_->administration().admin_authenticate("Admin", "first-password"); });
    ASSERT_EQ(WaitForSingleObject(entered.get(), test::kHangGuardMs), WAIT_OBJECT_0);
    auto second = std::async(std::launch::async,
                             [&] { return core_->administration().admin_authenticate("Admin", "first-password"); });

    // Actions that take the configuration lock complete while the check is held.
    auto others = std::async(std::launch::async, [&] {
        Json document = default_config();
        document["global"]["otp_length"] = 8;
        return std::vector<Json>{core_->administration().admin_auth_status(), core_->administration().admin_get(),
                                 core_->administration().admin_save(&document)};
    });
    const bool others_done =
        others.wait_for(std::chrono::milliseconds(test::kHangGuardMs)) == std::future_status::ready;
    SetEvent(release.get());
    EXPECT_TRUE(others_done) << "an administrator action waited behind the password check";
    for (const Json& answer : others.get()) EXPECT_TRUE(json_bool(answer, "ok", false)) << answer.dump();

    EXPECT_TRUE(json_bool(first.get(), "ok", false));
    EXPECT_TRUE(json_bool(second.get(), "ok", false));
    EXPECT_EQ(most_inside, 1) << "two password checks ran at once";
}

}  // namespace
}  // namespace kiv
