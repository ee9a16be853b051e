#include "credential.h"

#include <shlwapi.h>

#include <cstdio>
#include <new>
#include <utility>

#include "kiv/account_lookup.h"
#include "kiv/event_log.h"
#include "kiv/secret.h"
#include "tile_log.h"
#include "module_state.h"
#include "name_for_log.h"
#include "password_check.h"
#include "serialization.h"
#include "service_client.h"
#include "kiv/text.h"
#include "uncarriable_characters.h"
#include "com_guard.h"
#include "tile_fields.h"
#include "tile_texts.h"

namespace {

// The fields RefreshDynamicFields pushes, in the order Windows gets them.
constexpr DWORD kPushedStates[] = {FieldUsername, FieldPassword, FieldPasswordVisible, FieldShowPassword, FieldMethod,
                                   FieldNoMethod, FieldOtp,      FieldSendCode,        FieldSubmit};

std::wstring Flag(bool value) { return value ? L"1" : L"0"; }

HRESULT DupOut(const std::wstring& text, LPWSTR* out) { return SHStrDupW(text.c_str(), out); }

std::wstring Hex32(LONG value) {
    wchar_t buffer[16];
    swprintf(buffer, 16, L"0x%08lX", static_cast<unsigned long>(value));
    return buffer;
}

}  // namespace

KivCredential::KivCredential() { LogLine(L"credential created"); }

KivCredential::~KivCredential() {
    kiv::clear_secret(password);
    kiv::clear_secret(otpCode);
}

void KivCredential::SetSecret(std::wstring& member, const std::wstring& value) {
    if (&member == &value) return;
    std::wstring fresh(value);  // allocated first: a failure leaves the member whole
    kiv::clear_secret(member);
    member.swap(fresh);
}

IFACEMETHODIMP KivCredential::Advise(ICredentialProviderCredentialEvents* newEvents) {
    events = newEvents;
    return S_OK;
}

IFACEMETHODIMP KivCredential::UnAdvise() {
    events.Reset();
    return S_OK;
}

void KivCredential::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) { usageScenario = scenario; }

void KivCredential::Initialize(ICredentialProviderUser* user) {
    fromSerialization = false;
    if (user == nullptr) return;
    hasUser = true;
    struct Property {
        const PROPERTYKEY* key;
        std::wstring* member;
    };
    const Property properties[] = {{&PKEY_Identity_UserName, &userName},
                                   {&PKEY_Identity_QualifiedUserName, &qualifiedUserName},
                                   {&PKEY_Identity_DisplayName, &displayName}};
    for (const Property& property : properties) {
        LPWSTR value = nullptr;
        if (SUCCEEDED(user->GetStringValue(*property.key, &value)) && value != nullptr) *property.member = value;
        if (value != nullptr) CoTaskMemFree(value);
    }
    if (userName.empty()) userName = qualifiedUserName;
    if (displayName.empty()) displayName = userName;
    // Names Windows listed are accounts: the log may carry them.
    for (const std::wstring* name : {&userName, &qualifiedUserName, &displayName}) NoteAccountName(*name);
    ResetTwoFactorState();
    RefreshPolicyState();
    tile.statusText = SignInNameRefusal() != nullptr ? SignInNameRefusal() : TileText(IDS_ENTER_PASSWORD);
    LogLine(L"initialized username=" + LogName() + L" qualified=" + NameForLog(qualifiedUserName) + L" display=" +
            NameForLog(displayName) + L" requires2fa=" + Flag(requires2fa));
}

void KivCredential::InitializeSerialized(const std::wstring& user, const std::wstring& givenPassword) {
    fromSerialization = true;
    hasUser = false;
    if (userName.empty() || !user.empty()) {
        userName = user;
        qualifiedUserName = user;
        displayName = user;
    }
    SetSecret(password, givenPassword);
    passwordCheckedFor.clear();
    ResetTwoFactorState();
    RefreshPolicyState();
    twoFactorStep = requires2fa;
    tile.statusText = SignInNameRefusal() != nullptr
                          ? SignInNameRefusal()
                          : (requires2fa ? TileText(IDS_ENTER_CODE) : TileText(IDS_SIGNING_IN));
    LogLine(L"serialized credentials initialized username=" + LogName() + L" password_len=" +
            std::to_wstring(password.size()) + L" requires2fa=" + Flag(requires2fa));
}

std::wstring KivCredential::SignInName() const {
    const std::wstring typed = kiv::trim_wide(qualifiedUserName.empty() ? userName : qualifiedUserName);
    // Asked of Windows once per text: on a domain member "root" may be the local account or
    // CORP\root, and only the account's own DOMAIN\name keeps the account decided for and the
    // account Windows signs in one and the same.
    if (typed != resolvedFor) {
        resolvedFor = typed;
        resolvedName = typed;
        if (!typed.empty() && typed.size() <= kMaxUserNameChars && !HoldsUncarriableCharacter(typed)) {
            if (const std::optional<kiv::ResolvedAccount> account = kiv::resolve_account(typed);
                account && !account->domain.empty() && !account->name.empty()) {
                resolvedName = account->qualified();
                NoteAccountName(resolvedName);
            }
        }
    }
    return resolvedName;
}

const wchar_t* KivCredential::SignInNameRefusal() const {
    const std::wstring name = SignInName();
    if (name.size() > kMaxUserNameChars) return TileText(IDS_USERNAME_TOO_LONG);
    if (HoldsUncarriableCharacter(name)) return TileText(IDS_USERNAME_UNCARRIABLE);
    return nullptr;
}

bool KivCredential::ShouldRequire2Fa(const std::wstring& user) { return ::ShouldRequire2Fa(user, tile); }

std::wstring KivCredential::LogName() const { return NameForLog(SignInName()); }

bool KivCredential::PasswordFirst(const std::wstring& name) {
    if (!passwordCheckedFor.empty() && passwordCheckedFor == name) return true;
    const PasswordCheck check = CheckPassword(name, password);
    const std::wstring error = std::to_wstring(check.error);
    switch (check.verdict) {
        case PasswordVerdict::refused:
            // Windows counts this attempt against its own lock-out; no code is sent or counted.
            tile.statusText = PasswordRefusalText(check.error);
            LogLine(L"Blocked: Windows refused the password for " + NameForLog(name) + L" error=" + error);
            return false;
        case PasswordVerdict::proven:
            LogLine(L"password checked by Windows for " + NameForLog(name) + L" error=" + error);
            break;
        case PasswordVerdict::unchecked:
            LogLine(L"password could not be checked by Windows for " + NameForLog(name) + L" error=" + error +
                    L"; the code is asked first");
            break;
    }
    passwordCheckedFor = name;
    return true;
}

bool KivCredential::RequestOtp(const std::wstring& user, bool& statusSet) {
    const ServiceCallResult result = ::RequestOtp(user, tile);
    statusSet = result.statusSet;
    return result.ok;
}

bool KivCredential::VerifyOtp(const std::wstring& user, const std::wstring& code, bool& statusSet) {
    const ServiceCallResult result = ::VerifyOtp(user, code, tile);
    statusSet = result.statusSet;
    return result.ok;
}

void KivCredential::RefreshPolicyState() {
    const std::wstring name = SignInName();
    if (!name.empty() && ShouldRequire2Fa(name)) {
        requires2fa = true;
    } else {
        requires2fa = false;
        twoFactorStep = false;
    }
    SelectAvailableMethod(tile);
    policyLoaded = true;
    LogLine(L"policy refreshed username=" + LogName() + L" requires2fa=" + Flag(requires2fa) + L" telegram=" +
            Flag(tile.telegramAvailable) + L" totp=" + Flag(tile.totpAvailable));
}

void KivCredential::EnterTwoFactorStep() {
    if (!requires2fa) {
        twoFactorStep = false;
        return;
    }
    if (!twoFactorStep) LogLine(L"entering 2FA step username=" + LogName());
    twoFactorStep = true;
    showPassword = false;
    SelectAvailableMethod(tile);
    if (!HasConfigured2FaMethod()) tile.statusText.clear();
}

void KivCredential::ResetTwoFactorState() {
    twoFactorStep = false;
    tile.challengeId.clear();
}

DWORD KivCredential::AvailableMethodCount() const {
    return (tile.telegramAvailable ? 1u : 0u) + (tile.totpAvailable ? 1u : 0u);
}

bool KivCredential::ComboIndexToMethod(DWORD index, int& method) const {
    if (index == 0 && tile.telegramAvailable) {
        method = kMethodTelegram;
    } else if ((index == 0 && !tile.telegramAvailable && tile.totpAvailable) ||
               (index == 1 && tile.telegramAvailable && tile.totpAvailable)) {
        method = kMethodTotp;
    } else {
        return false;
    }
    return true;
}

std::wstring KivCredential::OtpButtonText() const {
    return !codeRequestedFor.empty() && codeRequestedFor == userName ? TileText(IDS_RESEND_LINK)
                                                                     : TileText(IDS_SEND_LINK);
}

CREDENTIAL_PROVIDER_FIELD_STATE KivCredential::StateOf(DWORD field) const {
    const auto shown = [](bool visible) { return visible ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN; };
    if (field == FieldTitle) return CPFS_DISPLAY_IN_BOTH;
    if (field == FieldStatus) return CPFS_DISPLAY_IN_SELECTED_TILE;
    if (IsTwoFactorStep()) {
        switch (field) {
            case FieldMethod:
                return CPFS_DISPLAY_IN_SELECTED_TILE;
            case FieldSendCode:
                return shown(tile.telegramAvailable);
            case FieldNoMethod:
                return shown(!HasConfigured2FaMethod());
            case FieldOtp:
            case FieldSubmit:
                return shown(HasConfigured2FaMethod());
            default:
                return CPFS_HIDDEN;
        }
    }
    switch (field) {
        case FieldUsername:
            return shown(!KnownUser());
        case FieldPassword:
            return shown(!showPassword);
        case FieldPasswordVisible:
            return shown(showPassword);
        case FieldShowPassword:
        case FieldSubmit:
            return CPFS_DISPLAY_IN_SELECTED_TILE;
        default:
            return CPFS_HIDDEN;
    }
}

DWORD KivCredential::SubmitAdjacentField() const {
    if (IsTwoFactorStep()) return FieldOtp;
    return showPassword ? FieldPasswordVisible : FieldPassword;
}

void KivCredential::RefreshDynamicFields() {
    if (events == nullptr) return;
    LogLine(L"refresh fields username=" + LogName() + L" two_factor_step=" + Flag(IsTwoFactorStep()) + L" telegram=" +
            Flag(tile.telegramAvailable) + L" totp=" + Flag(tile.totpAvailable) + L" otp_visible=" +
            Flag(StateOf(FieldOtp) != CPFS_HIDDEN));
    for (DWORD field : kPushedStates) events->SetFieldState(this, field, StateOf(field));
    events->SetFieldString(this, FieldPassword, password.c_str());
    events->SetFieldString(this, FieldPasswordVisible, password.c_str());
    events->SetFieldString(this, FieldSendCode, OtpButtonText().c_str());
    events->SetFieldString(this, FieldNoMethod, TileText(IDS_NO_METHOD));
    events->SetFieldString(this, FieldOtp, otpCode.c_str());
    events->SetFieldString(this, FieldStatus, tile.statusText.c_str());
    events->SetFieldSubmitButton(this, FieldSubmit, SubmitAdjacentField());
}

IFACEMETHODIMP KivCredential::SetSelected(BOOL* autoLogon) {
    if (autoLogon == nullptr) return S_OK;
    *autoLogon = FALSE;
    return ComGuard([&]() -> HRESULT {
        if (!policyLoaded) RefreshPolicyState();
        // A refused name is never handed to Windows, so it is not offered for logon either.
        *autoLogon = fromSerialization && !requires2fa && SignInNameRefusal() == nullptr ? TRUE : FALSE;
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::SetDeselected() { return S_OK; }

IFACEMETHODIMP KivCredential::GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) {
    if (state == nullptr || interactive == nullptr) return E_INVALIDARG;
    *interactive = CPFIS_NONE;
    return ComGuard([&]() -> HRESULT {
        if (!policyLoaded) RefreshPolicyState();
        if (field >= kFieldCount) return E_INVALIDARG;
        *state = StateOf(field);
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::GetStringValue(DWORD field, LPWSTR* value) {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    return ComGuard([&]() -> HRESULT {
        switch (field) {
            case FieldTitle:
                if (IsTwoFactorStep() && !userName.empty()) return DupOut(userName, value);
                if (KnownUser() && !displayName.empty()) return DupOut(displayName, value);
                return DupOut(TileText(IDS_OTHER_USER), value);
            case FieldUsername:
                return DupOut(userName, value);
            case FieldPassword:
            case FieldPasswordVisible:
                return DupOut(password, value);
            case FieldSendCode:
                return DupOut(OtpButtonText(), value);
            case FieldNoMethod:
                return DupOut(TileText(IDS_NO_METHOD), value);
            case FieldOtp:
                return DupOut(otpCode, value);
            case FieldStatus:
                return DupOut(tile.statusText, value);
            default:
                return E_INVALIDARG;
        }
    });
}

IFACEMETHODIMP KivCredential::GetBitmapValue(DWORD, HBITMAP*) { return E_NOTIMPL; }

IFACEMETHODIMP KivCredential::GetCheckboxValue(DWORD field, BOOL* checked, LPWSTR* label) {
    if (field != FieldShowPassword || checked == nullptr || label == nullptr) return E_INVALIDARG;
    *checked = showPassword ? TRUE : FALSE;
    return SHStrDupW(TileText(IDS_SHOW_PASSWORD), label);
}

IFACEMETHODIMP KivCredential::GetSubmitButtonValue(DWORD field, DWORD* adjacentTo) {
    if (field != FieldSubmit || adjacentTo == nullptr) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        if (!policyLoaded) RefreshPolicyState();
        *adjacentTo = SubmitAdjacentField();
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::GetComboBoxValueCount(DWORD field, DWORD* count, DWORD* selected) {
    if (field != FieldMethod || count == nullptr || selected == nullptr) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        if (!policyLoaded) RefreshPolicyState();
        *count = AvailableMethodCount();
        *selected = tile.telegramAvailable && tile.totpAvailable && tile.selectedMethod == kMethodTotp ? 1 : 0;
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::GetComboBoxValueAt(DWORD field, DWORD index, LPWSTR* text) {
    if (field != FieldMethod || text == nullptr) return E_INVALIDARG;
    *text = nullptr;
    return ComGuard([&]() -> HRESULT {
        if (!policyLoaded) RefreshPolicyState();
        int method = kMethodTelegram;
        if (!ComboIndexToMethod(index, method)) return E_INVALIDARG;
        return SHStrDupW(method == kMethodTelegram ? TileText(IDS_TELEGRAM_ITEM) : TileText(IDS_TOTP_ITEM), text);
    });
}

IFACEMETHODIMP KivCredential::SetStringValue(DWORD field, LPCWSTR text) {
    return ComGuard([&]() -> HRESULT {
        std::wstring value = text != nullptr ? text : L"";
        // The typed text may be a password or a code: this copy is wiped like the members.
        struct WipeOnExit {
            std::wstring& text;
            ~WipeOnExit() { kiv::clear_secret(text); }
        } wipe{value};
        switch (field) {
            case FieldUsername: {
                if (hasUser && !SignInName().empty()) {
                    // A listed user's tile is bound to that user: what is asked about and
                    // what is packed never follow the (hidden) name field.
                    LogLine(L"ignored username update on listed-user tile username=" + LogName());
                    return S_OK;
                }
                if (IsTwoFactorStep() && value.empty() && !userName.empty()) {
                    LogLine(L"ignored empty hidden-username update during 2FA username=" + LogName());
                    return S_OK;
                }
                if (value != userName) {
                    kiv::clear_secret(otpCode);
                    codeRequestedFor.clear();
                    reportedEvent = {};
                    policyLoaded = false;
                    ResetTwoFactorState();
                }
                userName = value;
                if (!hasUser) {
                    qualifiedUserName = value;
                    displayName.clear();
                }
                RefreshPolicyState();
                tile.statusText = SignInNameRefusal() != nullptr ? SignInNameRefusal() : TileText(IDS_ENTER_PASSWORD);
                LogLine(L"username changed username=" + LogName() + L" requires2fa=" + Flag(requires2fa));
                RefreshDynamicFields();
                return S_OK;
            }
            case FieldPassword:
            case FieldPasswordVisible:
                if (IsTwoFactorStep() && value.empty() && !password.empty()) {
                    LogLine(L"ignored empty hidden-password update during 2FA username=" + LogName());
                    return S_OK;
                }
                if (value != password) {
                    kiv::clear_secret(otpCode);
                    codeRequestedFor.clear();
                    passwordCheckedFor.clear();
                    ResetTwoFactorState();
                    tile.statusText = TileText(IDS_ENTER_PASSWORD);
                }
                SetSecret(password, value);
                LogLine(L"password updated username=" + LogName() + L" length=" + std::to_wstring(password.size()));
                RefreshDynamicFields();
                return S_OK;
            case FieldOtp:
                SetSecret(otpCode, value);
                LogLine(L"otp updated username=" + LogName() + L" length=" + std::to_wstring(otpCode.size()));
                return S_OK;
            default:
                return E_INVALIDARG;
        }
    });
}

IFACEMETHODIMP KivCredential::SetCheckboxValue(DWORD field, BOOL checked) {
    if (field != FieldShowPassword) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        showPassword = checked != FALSE;
        LogLine(L"show password changed username=" + LogName() + L" show=" + Flag(showPassword));
        if (events == nullptr) return S_OK;
        events->SetFieldString(this, FieldPassword, password.c_str());
        events->SetFieldString(this, FieldPasswordVisible, password.c_str());
        if (IsTwoFactorStep()) {
            events->SetFieldState(this, FieldPassword, CPFS_HIDDEN);
            events->SetFieldState(this, FieldPasswordVisible, CPFS_HIDDEN);
            events->SetFieldState(this, FieldShowPassword, CPFS_HIDDEN);
        } else {
            events->SetFieldState(this, FieldPassword, showPassword ? CPFS_HIDDEN : CPFS_DISPLAY_IN_SELECTED_TILE);
            events->SetFieldState(this, FieldPasswordVisible,
                                  showPassword ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN);
            events->SetFieldState(this, FieldShowPassword, CPFS_DISPLAY_IN_SELECTED_TILE);
        }
        events->SetFieldSubmitButton(this, FieldSubmit, SubmitAdjacentField());
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::SetComboBoxSelectedValue(DWORD field, DWORD index) {
    if (field != FieldMethod) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        if (!policyLoaded) RefreshPolicyState();
        if (tile.telegramAvailable && index == 0) {
            tile.selectedMethod = kMethodTelegram;
            kiv::clear_secret(otpCode);
            tile.statusText = TileText(IDS_PRESS_SEND);
        } else if (tile.totpAvailable && index == (tile.telegramAvailable ? 1u : 0u)) {
            tile.selectedMethod = kMethodTotp;
            kiv::clear_secret(otpCode);
            codeRequestedFor.clear();
            tile.statusText = TileText(IDS_TOTP_PROMPT);
        } else {
            return E_INVALIDARG;
        }
        LogLine(L"otp method changed username=" + LogName() + L" method=" + std::to_wstring(tile.selectedMethod));
        if (events != nullptr) {
            events->SetFieldString(this, FieldOtp, L"");
            RefreshDynamicFields();
        }
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::CommandLinkClicked(DWORD field) {
    if (field != FieldSendCode) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        SendCode();
        RefreshDynamicFields();
        return S_OK;
    });
}

void KivCredential::SendCode() {
    LogLine(L"send otp clicked username=" + LogName());
    const std::wstring name = SignInName();
    if (name.empty()) {
        tile.statusText = TileText(IDS_ENTER_USERNAME_FIRST);
        return;
    }
    if (const wchar_t* refusal = SignInNameRefusal()) {
        tile.statusText = refusal;
        return;
    }
    if (tile.selectedMethod != kMethodTelegram) {
        EnterTwoFactorStep();
        tile.statusText = tile.totpAvailable ? TileText(IDS_TOTP_PROMPT) : TileText(IDS_NO_METHOD);
        return;
    }
    if (password.empty()) {
        tile.statusText = TileText(IDS_ENTER_PASSWORD_FIRST);
        return;
    }
    if (!ShouldRequire2Fa(name)) {
        RefreshPolicyState();
        tile.statusText = TileText(IDS_NOT_REQUIRED);
        return;
    }
    // The answer just given holds even when the policy was loaded as not required before.
    requires2fa = true;
    policyLoaded = true;
    if (!HasConfigured2FaMethod()) {
        EnterTwoFactorStep();
        tile.statusText.clear();
        LogLine(L"Send code blocked: no 2FA method configured for " + LogName());
        return;
    }
    if (!PasswordFirst(name)) return;
    const bool resend = codeRequestedFor == userName;
    bool statusSet = false;
    if (RequestOtp(name, statusSet)) {
        EnterTwoFactorStep();
        kiv::clear_secret(otpCode);
        codeRequestedFor = userName;
        if (!statusSet) tile.statusText = resend ? TileText(IDS_CODE_RESENT) : TileText(IDS_CODE_SENT);
        LogLine((resend ? L"OTP resent by user action for " : L"OTP sent by user action for ") + LogName());
    } else {
        EnterTwoFactorStep();
        // Only what this request said may stand: an earlier success text would lie.
        if (!statusSet) tile.statusText = TileText(IDS_CODE_REQUEST_FAILED);
        LogLine(L"Send one-time code failed for " + LogName());
    }
}

IFACEMETHODIMP KivCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                               LPWSTR* shownStatus, CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) {
    if (response != nullptr) *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    if (shownStatus != nullptr) *shownStatus = nullptr;
    if (statusIcon != nullptr) *statusIcon = CPSI_ERROR;
    // Without a response Windows could not tell that a logon was handed over.
    if (serialization == nullptr || response == nullptr) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        std::wstring shownText;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_ERROR;
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE result = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        const HRESULT hr = Serialize(&result, serialization, shownText, icon);
        if (shownStatus != nullptr && !shownText.empty()) DupOut(shownText, shownStatus);
        if (statusIcon != nullptr) *statusIcon = icon;
        *response = result;
        return hr;
    });
}

HRESULT KivCredential::Serialize(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, std::wstring& shownText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON& icon) {
    ZeroMemory(serialization, sizeof(*serialization));
    LogLine(L"GetSerialization user_len=" + std::to_wstring(userName.size()) + L", password_len=" +
            std::to_wstring(password.size()) + L", otp_len=" + std::to_wstring(otpCode.size()) + L", requested_for=" +
            (codeRequestedFor.empty() ? std::wstring() : NameForLog(codeRequestedFor)));
    const std::wstring logonName = SignInName();
    if (logonName.empty()) {
        LogLine(L"Blocked: username is empty");
        shownText = TileText(IDS_USERNAME_REQUIRED);
        return S_OK;
    }
    if (const wchar_t* refusal = SignInNameRefusal()) {
        // Never asked about and never packed: what Windows would sign in could differ from
        // what the policy was decided for.
        LogLine(L"Blocked: user name refused length=" + std::to_wstring(logonName.size()));
        tile.statusText = refusal;
        shownText = refusal;
        return S_OK;
    }
    RefreshPolicyState();
    ReportFallbackDecision();
    if (requires2fa) {
        EnterTwoFactorStep();
        if (!HasConfigured2FaMethod()) {
            tile.statusText.clear();
            LogLine(L"Blocked: no 2FA method configured for " + LogName());
            RefreshDynamicFields();
            shownText = TileText(IDS_NO_METHOD);
            return S_OK;
        }
        if (otpCode.empty()) {
            if (tile.selectedMethod == kMethodTotp) {
                tile.statusText = tile.totpAvailable ? TileText(IDS_TOTP_PROMPT) : TileText(IDS_ENTER_CODE);
            } else if (tile.selectedMethod == kMethodTelegram && tile.telegramAvailable) {
                tile.statusText =
                    codeRequestedFor == userName ? TileText(IDS_ENTER_CODE_OR_RESEND) : TileText(IDS_PRESS_SEND);
            } else {
                tile.statusText = TileText(IDS_ENTER_CODE);
            }
            LogLine(L"Blocked: OTP empty for " + LogName());
            RefreshDynamicFields();
            shownText = tile.statusText;
            return S_OK;
        }
        if (!PasswordFirst(logonName)) {
            kiv::clear_secret(otpCode);
            RefreshDynamicFields();
            shownText = tile.statusText;
            return S_OK;
        }
        bool statusSet = false;
        if (!VerifyOtp(logonName, otpCode, statusSet)) {
            // A refusal never keeps a text from before ("code sent" included).
            if (!statusSet || tile.statusText.empty()) tile.statusText = TileText(IDS_WRONG_CODE);
            LogLine(L"Blocked: invalid OTP for " + LogName());
            kiv::clear_secret(otpCode);
            RefreshDynamicFields();
            shownText = tile.statusText;
            return S_OK;
        }
    }
    // One line per logon an exemption lets through, for the audit (not one per keystroke).
    if (!requires2fa && tile.exempt) LogLine(L"Policy exempt: " + LogName() + L" signs in without a second factor");
    // Made before the block exists: nothing after packing may fail and leave it behind.
    const std::wstring servedLine = L"Credential serialized for " + userName;
    PackedLogon packed = PackLogonSerialization(usageScenario, logonName, password, *serialization);
    shownText = std::move(packed.statusText);
    if (FAILED(packed.hr) || !packed.packed) return packed.hr;
    icon = CPSI_SUCCESS;
    *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
    LogLine(servedLine);
    return S_OK;
}

void KivCredential::ReportFallbackDecision() {
    const FallbackEvent& event = tile.fallbackEvent;
    if (event.id == 0 || event == reportedEvent) return;
    // The Event Log is readable well beyond the administrators: a name that is no account by length.
    kiv::report_event(event.id, {event.reason, NameForLog(event.user)});
    reportedEvent = event;
}

IFACEMETHODIMP KivCredential::ReportResult(LONG status, LONG substatus, LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*) {
    return ComGuard([&]() -> HRESULT {
        LogLine(L"ReportResult username=" + LogName() + L" status=" + Hex32(status) + L" substatus=" +
                Hex32(substatus));
        ResetTwoFactorState();
        // The next attempt gets a new challenge: the code sent for this one, and the text
        // saying so, belong to the attempt that has ended; its decision is its own to report.
        codeRequestedFor.clear();
        reportedEvent = {};
        kiv::clear_secret(otpCode);
        if (tile.statusText == TileText(IDS_CODE_SENT) || tile.statusText == TileText(IDS_CODE_RESENT))
            tile.statusText = TileText(IDS_ENTER_PASSWORD);
        return S_OK;
    });
}
