// Every text the tile shows: field labels, items, links and status lines, each once.
#pragma once

namespace tile_text {

// Field labels and fixed field texts.
inline constexpr wchar_t kTitle[] = L"KIV-RDP 2FA";
inline constexpr wchar_t kOtherUser[] = L"Other user";
inline constexpr wchar_t kUsernameLabel[] = L"Username";
inline constexpr wchar_t kPasswordLabel[] = L"Password";
inline constexpr wchar_t kShowPassword[] = L"Show password";
inline constexpr wchar_t kMethodLabel[] = L"2FA method";
inline constexpr wchar_t kOtpLabel[] = L"Одноразовый пароль";
inline constexpr wchar_t kSubmitLabel[] = L"Login";
inline constexpr wchar_t kSendLink[] = L"Отправить одноразовый код";
inline constexpr wchar_t kResendLink[] = L"Отправить новый одноразовый код";
inline constexpr wchar_t kNoMethod[] = L"В аккаунте не настроена 2FA авторизация";
// The items of the method box.
inline constexpr wchar_t kTelegramItem[] = L"телеграмм";
inline constexpr wchar_t kTotpItem[] = L"гугл код";

// Status lines.
inline constexpr wchar_t kEnterUsernameAndPassword[] = L"Enter username and password";
inline constexpr wchar_t kEnterPassword[] = L"Enter password";
inline constexpr wchar_t kEnterOneTimeCode[] = L"Enter one-time code";
inline constexpr wchar_t kSigningIn[] = L"Signing in";
inline constexpr wchar_t kTotpPrompt[] = L"Введите код из Google Authenticator";
inline constexpr wchar_t kPressSend[] = L"Нажмите Отправить одноразовый код";
inline constexpr wchar_t kEnterOtp[] = L"Введите одноразовый пароль";
inline constexpr wchar_t kEnterOtpOrResend[] =
    L"Введите одноразовый пароль или нажмите Отправить новый одноразовый код";
inline constexpr wchar_t kCodeSent[] = L"Код отправлен. Введите его и нажмите Login.";
inline constexpr wchar_t kCodeResent[] = L"Отправлен новый код. Предыдущий код больше не действует.";
inline constexpr wchar_t kCodeRequestFailed[] = L"Code request failed";
inline constexpr wchar_t kEnterUsernameFirst[] = L"Enter username first";
inline constexpr wchar_t kEnterPasswordFirst[] = L"Enter password first";
inline constexpr wchar_t kNotRequired[] = L"2FA is not required for this user";
inline constexpr wchar_t kUsernameRequired[] = L"Username is required";
inline constexpr wchar_t kUserNameTooLong[] = L"User name is too long";
inline constexpr wchar_t kUserNameUncarriable[] = L"User name holds a character that cannot be used";
inline constexpr wchar_t kInvalidOtp[] = L"Invalid OTP";
inline constexpr wchar_t kCodeNotChecked[] = L"The code could not be checked: the sign-in service is not answering";
inline constexpr wchar_t kChallengeFailed[] = L"Could not initialize one-time code session";
inline constexpr wchar_t kTelegramNotConfigured[] = L"Telegram is not configured for this user";
inline constexpr wchar_t kTelegramSendFailed[] = L"Telegram send failed";
// Followed by the seconds to wait and kResendWaitTail.
inline constexpr wchar_t kResendWaitHead[] = L"Подождите ";
inline constexpr wchar_t kResendWaitTail[] = L" с перед повторной отправкой кода";
inline constexpr wchar_t kPackFailed[] = L"Credential pack failed";
inline constexpr wchar_t kPackageResolveFailed[] = L"Auth package resolve failed";
inline constexpr wchar_t kSignInAccepted[] = L"Sign in request accepted";
// When Windows refuses the password and gives no sentence of its own.
inline constexpr wchar_t kPasswordRefused[] = L"The user name or password is incorrect.";

// VerifyOtp's refusal reasons and what the tile says for each.
inline constexpr wchar_t kVerifyNoSession[] = L"Request a one-time code first";
inline constexpr wchar_t kVerifyExpired[] = L"One-time code expired";
inline constexpr wchar_t kVerifyNoAttempts[] = L"No 2FA attempts left";
inline constexpr wchar_t kVerifyInvalidCode[] = L"Неверный одноразовый код. Проверьте последний код и повторите.";
inline constexpr wchar_t kVerifyInvalidFormat[] = L"Одноразовый код должен состоять только из цифр.";
inline constexpr wchar_t kVerifyNotChecked[] = L"The code could not be checked. Try again in a moment.";
inline constexpr wchar_t kVerifyInvalidChallenge[] = L"One-time code session is invalid. Request a new code.";

}  // namespace tile_text
