#include "credential.h"

#include <shlwapi.h>

#include <cstdio>
#include <new>
#include <utility>

#include "log.h"
#include "module.h"
#include "serialization.h"
#include "service_client.h"
#include "text.h"
#include "tile_fields.h"

namespace {

constexpr int MethodTelegram = kMethodTelegram;
constexpr int MethodTotp = kMethodTotp;


const wchar_t kNoMethodText[] = L"В аккаунте не настроена 2FA авторизация";
const wchar_t kTotpPrompt[] = L"Введите код из Google Authenticator";
const wchar_t kPressSend[] = L"Нажмите Отправить одноразовый код";
const wchar_t kEnterOtp[] = L"Введите одноразовый пароль";
const wchar_t kEnterOtpOrResend[] = L"Введите одноразовый пароль или нажмите Отправить новый одноразовый код";
const wchar_t kCodeSent[] = L"Код отправлен. Введите его и нажмите Login.";
const wchar_t kCodeResent[] = L"Отправлен новый код. Предыдущий код больше не действует.";
const wchar_t kSendLink[] = L"Отправить одноразовый код";
const wchar_t kResendLink[] = L"Отправить новый одноразовый код";

// The fields RefreshDynamicFields pushes, in the order Windows gets them.
constexpr DWORD kPushedStates[] = {FieldUsername,  FieldPassword, FieldPasswordVisible,
                                   FieldShowPassword, FieldMethod, FieldNoMethod,
                                   FieldOtp,       FieldSendCode, FieldSubmit};

std::wstring Flag(bool value) { return value ? L"1" : L"0"; }

void SecureWipe(std::wstring& text) { SecureClear(text); }

HRESULT DupOut(const std::wstring& text, LPWSTR* out) { return SHStrDupW(text.c_str(), out); }

std::wstring Hex32(LONG value) {
    wchar_t buffer[16];
    swprintf(buffer, 16, L"0x%08lX", static_cast<unsigned long>(value));
    return buffer;
}

}  // namespace

KivCredential::KivCredential() {
    ModuleObjectAdded();
    LogLine(L"credential created");
}

KivCredential::~KivCredential() {
    if (events != nullptr) events->Release();
    SecureWipe(password);
    SecureWipe(otpCode);
    ModuleObjectRemoved();
}

void KivCredential::SetSecret(std::wstring& member, const std::wstring& value) {
    if (&member == &value) return;
    std::wstring fresh(value);  // allocated first: a failure leaves the member whole
    SecureWipe(member);
    member.swap(fresh);
}

IFACEMETHODIMP KivCredential::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ICredentialProviderCredential)) {
        return E_NOINTERFACE;
    }
    *ppv = static_cast<ICredentialProviderCredential*>(this);
    AddRef();
    return S_OK;
}

IFACEMETHODIMP_(ULONG) KivCredential::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

IFACEMETHODIMP_(ULONG) KivCredential::Release() {
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

IFACEMETHODIMP KivCredential::Advise(ICredentialProviderCredentialEvents* newEvents) {
    if (events != nullptr) events->Release();
    events = newEvents;
    if (events != nullptr) events->AddRef();
    return S_OK;
}

IFACEMETHODIMP KivCredential::UnAdvise() {
    if (events != nullptr) events->Release();
    events = nullptr;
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
    ResetTwoFactorState();
    RefreshPolicyState();
    tile.statusText = SignInNameTooLong() ? kUserNameTooLongText : L"Enter password";
    LogLine(L"initialized username=" + userName + L" qualified=" + qualifiedUserName + L" display=" + displayName +
            L" requires2fa=" + Flag(requires2fa));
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
    ResetTwoFactorState();
    RefreshPolicyState();
    twoFactorStep = requires2fa;
    tile.statusText = SignInNameTooLong() ? kUserNameTooLongText : (requires2fa ? L"Enter one-time code" : L"Signing in");
    LogLine(L"serialized credentials initialized username=" + userName + L" password_len=" +
            std::to_wstring(password.size()) + L" requires2fa=" + Flag(requires2fa));
}

std::wstring KivCredential::SignInName() const {
    return Trim(qualifiedUserName.empty() ? userName : qualifiedUserName);
}

bool KivCredential::SignInNameTooLong() const { return SignInName().size() > kMaxUserNameChars; }

bool KivCredential::ShouldRequire2Fa(const std::wstring& user) {
    tile.telegramAvailable = false;
    tile.totpAvailable = false;
    if (user.size() > kMaxUserNameChars) return false;  // refused on the tile, never sent
    return ::ShouldRequire2Fa(user, tile);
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

void KivCredential::RefreshSelectedMethod() {
    if (tile.selectedMethod == MethodTelegram) {
        if (!tile.telegramAvailable && tile.totpAvailable) tile.selectedMethod = MethodTotp;
    } else if (!tile.totpAvailable) {
        tile.selectedMethod = MethodTelegram;
    }
}

void KivCredential::RefreshPolicyState() {
    const std::wstring name = SignInName();
    if (!name.empty() && ShouldRequire2Fa(name)) {
        requires2fa = true;
    } else {
        requires2fa = false;
        twoFactorStep = false;
    }
    RefreshSelectedMethod();
    policyLoaded = true;
    LogLine(L"policy refreshed username=" + userName + L" requires2fa=" + Flag(requires2fa) + L" telegram=" +
            Flag(tile.telegramAvailable) + L" totp=" + Flag(tile.totpAvailable));
}

void KivCredential::EnterTwoFactorStep() {
    if (!requires2fa) {
        twoFactorStep = false;
        return;
    }
    if (!twoFactorStep) LogLine(L"entering 2FA step username=" + userName);
    twoFactorStep = true;
    showPassword = false;
    if (tile.selectedMethod == MethodTelegram) {
        if (!tile.telegramAvailable && tile.totpAvailable) tile.selectedMethod = MethodTotp;
    } else if (!tile.totpAvailable && tile.telegramAvailable) {
        tile.selectedMethod = MethodTelegram;
    }
    if (!HasConfigured2FaMethod()) {
        tile.selectedMethod = MethodTelegram;
        tile.statusText.clear();
    }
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
        method = MethodTelegram;
    } else if ((index == 0 && !tile.telegramAvailable && tile.totpAvailable) || (index == 1 && tile.telegramAvailable && tile.totpAvailable)) {
        method = MethodTotp;
    } else {
        return false;
    }
    return true;
}

std::wstring KivCredential::OtpButtonText() const {
    return !codeRequestedFor.empty() && codeRequestedFor == userName ? kResendLink : kSendLink;
}

CREDENTIAL_PROVIDER_FIELD_STATE KivCredential::StateOf(DWORD field) const {
    const auto shown = [](bool visible) { return visible ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN; };
    if (field == FieldTitle) return CPFS_DISPLAY_IN_BOTH;
    if (field == FieldStatus) return CPFS_DISPLAY_IN_SELECTED_TILE;
    if (IsTwoFactorStep()) {
        switch (field) {
            case FieldMethod: return CPFS_DISPLAY_IN_SELECTED_TILE;
            case FieldSendCode: return shown(tile.telegramAvailable);
            case FieldNoMethod: return shown(!HasConfigured2FaMethod());
            case FieldOtp:
            case FieldSubmit: return shown(HasConfigured2FaMethod());
            default: return CPFS_HIDDEN;
        }
    }
    switch (field) {
        case FieldUsername: return shown(!KnownUser());
        case FieldPassword: return shown(!showPassword);
        case FieldPasswordVisible: return shown(showPassword);
        case FieldShowPassword:
        case FieldSubmit: return CPFS_DISPLAY_IN_SELECTED_TILE;
        default: return CPFS_HIDDEN;
    }
}

DWORD KivCredential::SubmitAdjacentField() const {
    if (IsTwoFactorStep()) return FieldOtp;
    return showPassword ? FieldPasswordVisible : FieldPassword;
}

void KivCredential::RefreshDynamicFields() {
    if (events == nullptr) return;
    LogLine(L"refresh fields username=" + userName + L" two_factor_step=" + Flag(IsTwoFactorStep()) + L" telegram=" +
            Flag(tile.telegramAvailable) + L" totp=" + Flag(tile.totpAvailable) + L" otp_visible=" +
            Flag(StateOf(FieldOtp) != CPFS_HIDDEN));
    for (DWORD field : kPushedStates) events->SetFieldState(this, field, StateOf(field));
    events->SetFieldString(this, FieldPassword, password.c_str());
    events->SetFieldString(this, FieldPasswordVisible, password.c_str());
    events->SetFieldString(this, FieldSendCode, OtpButtonText().c_str());
    events->SetFieldString(this, FieldNoMethod, kNoMethodText);
    events->SetFieldString(this, FieldOtp, otpCode.c_str());
    events->SetFieldString(this, FieldStatus, tile.statusText.c_str());
    events->SetFieldSubmitButton(this, FieldSubmit, SubmitAdjacentField());
}

IFACEMETHODIMP KivCredential::SetSelected(BOOL* autoLogon) {
    if (autoLogon == nullptr) return S_OK;
    *autoLogon = FALSE;
    return ComGuard([&]() -> HRESULT {
        if (!policyLoaded) RefreshPolicyState();
        *autoLogon = fromSerialization && !requires2fa ? TRUE : FALSE;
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
                return DupOut(L"Other user", value);
            case FieldUsername: return DupOut(userName, value);
            case FieldPassword:
            case FieldPasswordVisible: return DupOut(password, value);
            case FieldSendCode: return DupOut(OtpButtonText(), value);
            case FieldNoMethod: return DupOut(kNoMethodText, value);
            case FieldOtp: return DupOut(otpCode, value);
            case FieldStatus: return DupOut(tile.statusText, value);
            default: return E_INVALIDARG;
        }
    });
}

IFACEMETHODIMP KivCredential::GetBitmapValue(DWORD, HBITMAP*) { return E_NOTIMPL; }

IFACEMETHODIMP KivCredential::GetCheckboxValue(DWORD field, BOOL* checked, LPWSTR* label) {
    if (field != FieldShowPassword || checked == nullptr || label == nullptr) return E_INVALIDARG;
    *checked = showPassword ? TRUE : FALSE;
    return SHStrDupW(L"Show password", label);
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
        *selected = tile.telegramAvailable && tile.totpAvailable && tile.selectedMethod == MethodTotp ? 1 : 0;
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::GetComboBoxValueAt(DWORD field, DWORD index, LPWSTR* text) {
    if (field != FieldMethod || text == nullptr) return E_INVALIDARG;
    *text = nullptr;
    return ComGuard([&]() -> HRESULT {
        if (!policyLoaded) RefreshPolicyState();
        int method = MethodTelegram;
        if (!ComboIndexToMethod(index, method)) return E_INVALIDARG;
        return SHStrDupW(method == MethodTelegram ? L"телеграмм" : L"гугл код", text);
    });
}

IFACEMETHODIMP KivCredential::SetStringValue(DWORD field, LPCWSTR text) {
    return ComGuard([&]() -> HRESULT {
        const std::wstring value = text != nullptr ? text : L"";
        switch (field) {
            case FieldUsername: {
                if (hasUser && !SignInName().empty()) {
                    // A listed user's tile is bound to that user: what is asked about and
                    // what is packed never follow the (hidden) name field.
                    LogLine(L"ignored username update on listed-user tile username=" + userName);
                    return S_OK;
                }
                if (IsTwoFactorStep() && value.empty() && !userName.empty()) {
                    LogLine(L"ignored empty hidden-username update during 2FA username=" + userName);
                    return S_OK;
                }
                if (value != userName) {
                    SecureWipe(otpCode);
                    codeRequestedFor.clear();
                    policyLoaded = false;
                    ResetTwoFactorState();
                }
                userName = value;
                if (!hasUser) {
                    qualifiedUserName = value;
                    displayName.clear();
                }
                RefreshPolicyState();
                tile.statusText = SignInNameTooLong() ? kUserNameTooLongText : L"Enter password";
                LogLine(L"username changed username=" + userName + L" requires2fa=" + Flag(requires2fa));
                RefreshDynamicFields();
                return S_OK;
            }
            case FieldPassword:
            case FieldPasswordVisible:
                if (IsTwoFactorStep() && value.empty() && !password.empty()) {
                    LogLine(L"ignored empty hidden-password update during 2FA username=" + userName);
                    return S_OK;
                }
                if (value != password) {
                    SecureWipe(otpCode);
                    codeRequestedFor.clear();
                    ResetTwoFactorState();
                    tile.statusText = L"Enter password";
                }
                SetSecret(password, value);
                LogLine(L"password updated username=" + userName + L" length=" + std::to_wstring(password.size()));
                RefreshDynamicFields();
                return S_OK;
            case FieldOtp:
                SetSecret(otpCode, value);
                LogLine(L"otp updated username=" + userName + L" length=" + std::to_wstring(otpCode.size()));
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
        LogLine(L"show password changed username=" + userName + L" show=" + Flag(showPassword));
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
            tile.selectedMethod = MethodTelegram;
            SecureWipe(otpCode);
            tile.statusText = kPressSend;
        } else if (tile.totpAvailable && index == (tile.telegramAvailable ? 1u : 0u)) {
            tile.selectedMethod = MethodTotp;
            SecureWipe(otpCode);
            codeRequestedFor.clear();
            tile.statusText = kTotpPrompt;
        } else {
            return E_INVALIDARG;
        }
        LogLine(L"otp method changed username=" + userName + L" method=" + std::to_wstring(tile.selectedMethod));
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
    LogLine(L"send otp clicked username=" + userName);
    const std::wstring name = SignInName();
    if (name.empty()) {
        tile.statusText = L"Enter username first";
        return;
    }
    if (name.size() > kMaxUserNameChars) {
        tile.statusText = kUserNameTooLongText;
        return;
    }
    if (tile.selectedMethod != MethodTelegram) {
        EnterTwoFactorStep();
        tile.statusText = tile.totpAvailable ? kTotpPrompt : kNoMethodText;
        return;
    }
    if (password.empty()) {
        tile.statusText = L"Enter password first";
        return;
    }
    if (!ShouldRequire2Fa(name)) {
        RefreshPolicyState();
        tile.statusText = L"2FA is not required for this user";
        return;
    }
    // The answer just given holds even when the policy was loaded as not required before.
    requires2fa = true;
    policyLoaded = true;
    if (!HasConfigured2FaMethod()) {
        EnterTwoFactorStep();
        tile.statusText.clear();
        LogLine(L"Send code blocked: no 2FA method configured for " + userName);
        return;
    }
    const bool resend = codeRequestedFor == userName;
    bool statusSet = false;
    if (RequestOtp(name, statusSet)) {
        EnterTwoFactorStep();
        SecureWipe(otpCode);
        codeRequestedFor = userName;
        if (!statusSet) tile.statusText = resend ? kCodeResent : kCodeSent;
        LogLine((resend ? L"OTP resent by user action for " : L"OTP sent by user action for ") + userName);
    } else {
        EnterTwoFactorStep();
        // Only what this request said may stand: an earlier success text would lie.
        if (!statusSet) tile.statusText = L"Code request failed";
        LogLine(L"Send one-time code failed for " + userName);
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
                                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                 std::wstring& shownText, CREDENTIAL_PROVIDER_STATUS_ICON& icon) {
    ZeroMemory(serialization, sizeof(*serialization));
    LogLine(L"GetSerialization user_len=" + std::to_wstring(userName.size()) + L", password_len=" +
            std::to_wstring(password.size()) + L", otp_len=" + std::to_wstring(otpCode.size()) +
            L", requested_for=" + codeRequestedFor);
    const std::wstring logonName = SignInName();
    if (logonName.empty()) {
        LogLine(L"Blocked: username is empty");
        shownText = L"Username is required";
        return S_OK;
    }
    if (logonName.size() > kMaxUserNameChars) {
        LogLine(L"Blocked: username is too long length=" + std::to_wstring(logonName.size()));
        tile.statusText = kUserNameTooLongText;
        shownText = kUserNameTooLongText;
        return S_OK;
    }
    RefreshPolicyState();
    if (requires2fa) {
        EnterTwoFactorStep();
        if (!HasConfigured2FaMethod()) {
            tile.statusText.clear();
            LogLine(L"Blocked: no 2FA method configured for " + userName);
            RefreshDynamicFields();
            shownText = kNoMethodText;
            return S_OK;
        }
        if (otpCode.empty()) {
            if (tile.selectedMethod == MethodTotp) {
                tile.statusText = tile.totpAvailable ? kTotpPrompt : kEnterOtp;
            } else if (tile.selectedMethod == MethodTelegram && tile.telegramAvailable) {
                tile.statusText = codeRequestedFor == userName ? kEnterOtpOrResend : kPressSend;
            } else {
                tile.statusText = kEnterOtp;
            }
            LogLine(L"Blocked: OTP empty for " + userName);
            RefreshDynamicFields();
            shownText = tile.statusText;
            return S_OK;
        }
        bool statusSet = false;
        if (!VerifyOtp(logonName, otpCode, statusSet)) {
            // A refusal never keeps a text from before ("code sent" included).
            if (!statusSet || tile.statusText.empty()) tile.statusText = L"Invalid OTP";
            LogLine(L"Blocked: invalid OTP for " + userName);
            SecureWipe(otpCode);
            RefreshDynamicFields();
            shownText = tile.statusText;
            return S_OK;
        }
    }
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

IFACEMETHODIMP KivCredential::ReportResult(LONG status, LONG substatus, LPWSTR*,
                                           CREDENTIAL_PROVIDER_STATUS_ICON*) {
    return ComGuard([&]() -> HRESULT {
        LogLine(L"ReportResult username=" + userName + L" status=" + Hex32(status) + L" substatus=" +
                Hex32(substatus));
        ResetTwoFactorState();
        return S_OK;
    });
}
