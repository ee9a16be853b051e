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

namespace kiv::tile {

namespace {

// The fields refresh_dynamic_fields pushes, in the order Windows gets them.
constexpr DWORD kPushedStates[] = {kFieldUsername,     kFieldPassword, kFieldPasswordVisible,
                                   kFieldShowPassword, kFieldMethod,   kFieldNoMethod,
                                   kFieldOtp,          kFieldSendCode, kFieldSubmit};

std::wstring flag(bool value) { return value ? L"1" : L"0"; }

HRESULT dup_out(const std::wstring& text, LPWSTR* out) { return SHStrDupW(text.c_str(), out); }

std::wstring hex32(LONG value) {
    wchar_t buffer[16];
    swprintf(buffer, 16, L"0x%08lX", static_cast<unsigned long>(value));
    return buffer;
}

}  // namespace

KivCredential::KivCredential() { log_line(L"credential created"); }

KivCredential::~KivCredential() {
    kiv::clear_secret(password);
    kiv::clear_secret(otp_code);
}

void KivCredential::set_secret(std::wstring& member, const std::wstring& value) {
    if (&member == &value) return;
    std::wstring fresh(value);  // allocated first: a failure leaves the member whole
    kiv::clear_secret(member);
    member.swap(fresh);
}

IFACEMETHODIMP KivCredential::Advise(ICredentialProviderCredentialEvents* new_events) {
    events = new_events;
    return S_OK;
}

IFACEMETHODIMP KivCredential::UnAdvise() {
    events.Reset();
    return S_OK;
}

void KivCredential::set_usage_scenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) { usage_scenario = scenario; }

void KivCredential::initialize(ICredentialProviderUser* user) {
    from_serialization = false;
    if (user == nullptr) return;
    has_user = true;
    struct Property {
        const PROPERTYKEY* key;
        std::wstring* member;
    };
    const Property properties[] = {{&PKEY_Identity_UserName, &user_name},
                                   {&PKEY_Identity_QualifiedUserName, &qualified_user_name},
                                   {&PKEY_Identity_DisplayName, &display_name}};
    for (const Property& property : properties) {
        LPWSTR value = nullptr;
        if (SUCCEEDED(user->GetStringValue(*property.key, &value)) && value != nullptr) *property.member = value;
        if (value != nullptr) CoTaskMemFree(value);
    }
    if (user_name.empty()) user_name = qualified_user_name;
    if (display_name.empty()) display_name = user_name;
    // Names Windows listed are accounts: the log may carry them.
    for (const std::wstring* name : {&user_name, &qualified_user_name, &display_name}) note_account_name(*name);
    reset_two_factor_state();
    refresh_policy_state();
    tile.status_text = sign_in_name_refusal() != nullptr ? sign_in_name_refusal() : tile_text(IDS_ENTER_PASSWORD);
    log_line(L"initialized username=" + log_name() + L" qualified=" + name_for_log(qualified_user_name) + L" display=" +
             name_for_log(display_name) + L" requires2fa=" + flag(requires_2fa));
}

void KivCredential::initialize_serialized(const std::wstring& user, const std::wstring& given_password) {
    from_serialization = true;
    has_user = false;
    if (user_name.empty() || !user.empty()) {
        user_name = user;
        qualified_user_name = user;
        display_name = user;
    }
    set_secret(password, given_password);
    password_checked_for.clear();
    reset_two_factor_state();
    refresh_policy_state();
    two_factor_step = requires_2fa;
    tile.status_text = sign_in_name_refusal() != nullptr
                           ? sign_in_name_refusal()
                           : (requires_2fa ? tile_text(IDS_ENTER_CODE) : tile_text(IDS_SIGNING_IN));
    log_line(L"serialized credentials initialized username=" + log_name() + L" password_len=" +
             std::to_wstring(password.size()) + L" requires2fa=" + flag(requires_2fa));
}

std::wstring KivCredential::sign_in_name() const {
    const std::wstring typed = kiv::trim_wide(qualified_user_name.empty() ? user_name : qualified_user_name);
    // Asked of Windows once per text: on a domain member "root" may be the local account or
    // CORP\root, and only the account's own DOMAIN\name keeps the account decided for and the
    // account Windows signs in one and the same.
    if (typed != resolved_for) {
        resolved_for = typed;
        resolved_name = typed;
        if (!typed.empty() && typed.size() <= kMaxUserNameChars && !holds_uncarriable_character(typed)) {
            if (const std::optional<kiv::ResolvedAccount> account = kiv::resolve_account(typed);
                account && !account->domain.empty() && !account->name.empty()) {
                resolved_name = account->qualified();
                note_account_name(resolved_name);
            }
        }
    }
    return resolved_name;
}

const wchar_t* KivCredential::sign_in_name_refusal() const {
    const std::wstring name = sign_in_name();
    if (name.size() > kMaxUserNameChars) return tile_text(IDS_USERNAME_TOO_LONG);
    if (holds_uncarriable_character(name)) return tile_text(IDS_USERNAME_UNCARRIABLE);
    return nullptr;
}

bool KivCredential::should_require_2fa(const std::wstring& user) { return kiv::tile::should_require_2fa(user, tile); }

std::wstring KivCredential::log_name() const { return name_for_log(sign_in_name()); }

bool KivCredential::password_first(const std::wstring& name) {
    if (!password_checked_for.empty() && password_checked_for == name) return true;
    const PasswordCheck check = check_password(name, password);
    const std::wstring error = std::to_wstring(check.error);
    switch (check.verdict) {
        case PasswordVerdict::refused:
            // Windows counts this attempt against its own lock-out; no code is sent or counted.
            tile.status_text = password_refusal_text(check.error);
            log_line(L"Blocked: Windows refused the password for " + name_for_log(name) + L" error=" + error);
            return false;
        case PasswordVerdict::proven:
            log_line(L"password checked by Windows for " + name_for_log(name) + L" error=" + error);
            break;
        case PasswordVerdict::unchecked:
            log_line(L"password could not be checked by Windows for " + name_for_log(name) + L" error=" + error +
                     L"; the code is asked first");
            break;
    }
    password_checked_for = name;
    return true;
}

bool KivCredential::request_otp(const std::wstring& user, bool& status_set) {
    const ServiceCallResult result = kiv::tile::request_otp(user, tile);
    status_set = result.status_set;
    return result.ok;
}

bool KivCredential::verify_otp(const std::wstring& user, const std::wstring& code, bool& status_set) {
    const ServiceCallResult result = kiv::tile::verify_otp(user, code, tile);
    status_set = result.status_set;
    return result.ok;
}

void KivCredential::refresh_policy_state() {
    const std::wstring name = sign_in_name();
    if (!name.empty() && should_require_2fa(name)) {
        requires_2fa = true;
    } else {
        requires_2fa = false;
        two_factor_step = false;
    }
    select_available_method(tile);
    policy_loaded = true;
    log_line(L"policy refreshed username=" + log_name() + L" requires2fa=" + flag(requires_2fa) + L" telegram=" +
             flag(tile.telegram_available) + L" totp=" + flag(tile.totp_available));
}

void KivCredential::enter_two_factor_step() {
    if (!requires_2fa) {
        two_factor_step = false;
        return;
    }
    if (!two_factor_step) log_line(L"entering 2FA step username=" + log_name());
    two_factor_step = true;
    show_password = false;
    select_available_method(tile);
    if (!has_configured_2fa_method()) tile.status_text.clear();
}

void KivCredential::reset_two_factor_state() {
    two_factor_step = false;
    tile.challenge_id.clear();
}

DWORD KivCredential::available_method_count() const {
    return (tile.telegram_available ? 1u : 0u) + (tile.totp_available ? 1u : 0u);
}

bool KivCredential::combo_index_to_method(DWORD index, int& method) const {
    if (index == 0 && tile.telegram_available) {
        method = kMethodTelegram;
    } else if ((index == 0 && !tile.telegram_available && tile.totp_available) ||
               (index == 1 && tile.telegram_available && tile.totp_available)) {
        method = kMethodTotp;
    } else {
        return false;
    }
    return true;
}

std::wstring KivCredential::otp_button_text() const {
    return !code_requested_for.empty() && code_requested_for == user_name ? tile_text(IDS_RESEND_LINK)
                                                                          : tile_text(IDS_SEND_LINK);
}

CREDENTIAL_PROVIDER_FIELD_STATE KivCredential::state_of(DWORD field) const {
    const auto shown = [](bool visible) { return visible ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN; };
    if (field == kFieldTitle) return CPFS_DISPLAY_IN_BOTH;
    if (field == kFieldStatus) return CPFS_DISPLAY_IN_SELECTED_TILE;
    if (is_two_factor_step()) {
        switch (field) {
            case kFieldMethod:
                return CPFS_DISPLAY_IN_SELECTED_TILE;
            case kFieldSendCode:
                return shown(tile.telegram_available);
            case kFieldNoMethod:
                return shown(!has_configured_2fa_method());
            case kFieldOtp:
            case kFieldSubmit:
                return shown(has_configured_2fa_method());
            default:
                return CPFS_HIDDEN;
        }
    }
    switch (field) {
        case kFieldUsername:
            return shown(!known_user());
        case kFieldPassword:
            return shown(!show_password);
        case kFieldPasswordVisible:
            return shown(show_password);
        case kFieldShowPassword:
        case kFieldSubmit:
            return CPFS_DISPLAY_IN_SELECTED_TILE;
        default:
            return CPFS_HIDDEN;
    }
}

DWORD KivCredential::submit_adjacent_field() const {
    if (is_two_factor_step()) return kFieldOtp;
    return show_password ? kFieldPasswordVisible : kFieldPassword;
}

void KivCredential::refresh_dynamic_fields() {
    if (events == nullptr) return;
    log_line(L"refresh fields username=" + log_name() + L" two_factor_step=" + flag(is_two_factor_step()) +
             L" telegram=" + flag(tile.telegram_available) + L" totp=" + flag(tile.totp_available) + L" otp_visible=" +
             flag(state_of(kFieldOtp) != CPFS_HIDDEN));
    for (DWORD field : kPushedStates) events->SetFieldState(this, field, state_of(field));
    events->SetFieldString(this, kFieldPassword, password.c_str());
    events->SetFieldString(this, kFieldPasswordVisible, password.c_str());
    events->SetFieldString(this, kFieldSendCode, otp_button_text().c_str());
    events->SetFieldString(this, kFieldNoMethod, tile_text(IDS_NO_METHOD));
    events->SetFieldString(this, kFieldOtp, otp_code.c_str());
    events->SetFieldString(this, kFieldStatus, tile.status_text.c_str());
    events->SetFieldSubmitButton(this, kFieldSubmit, submit_adjacent_field());
}

IFACEMETHODIMP KivCredential::SetSelected(BOOL* auto_logon) {
    if (auto_logon == nullptr) return S_OK;
    *auto_logon = FALSE;
    return ComGuard([&]() -> HRESULT {
        if (!policy_loaded) refresh_policy_state();
        // A refused name is never handed to Windows, so it is not offered for logon either.
        *auto_logon = from_serialization && !requires_2fa && sign_in_name_refusal() == nullptr ? TRUE : FALSE;
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::SetDeselected() { return S_OK; }

IFACEMETHODIMP KivCredential::GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) {
    if (state == nullptr || interactive == nullptr) return E_INVALIDARG;
    *interactive = CPFIS_NONE;
    return ComGuard([&]() -> HRESULT {
        if (!policy_loaded) refresh_policy_state();
        if (field >= kFieldCount) return E_INVALIDARG;
        *state = state_of(field);
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::GetStringValue(DWORD field, LPWSTR* value) {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    return ComGuard([&]() -> HRESULT {
        switch (field) {
            case kFieldTitle:
                if (is_two_factor_step() && !user_name.empty()) return dup_out(user_name, value);
                if (known_user() && !display_name.empty()) return dup_out(display_name, value);
                return dup_out(tile_text(IDS_OTHER_USER), value);
            case kFieldUsername:
                return dup_out(user_name, value);
            case kFieldPassword:
            case kFieldPasswordVisible:
                return dup_out(password, value);
            case kFieldSendCode:
                return dup_out(otp_button_text(), value);
            case kFieldNoMethod:
                return dup_out(tile_text(IDS_NO_METHOD), value);
            case kFieldOtp:
                return dup_out(otp_code, value);
            case kFieldStatus:
                return dup_out(tile.status_text, value);
            default:
                return E_INVALIDARG;
        }
    });
}

IFACEMETHODIMP KivCredential::GetBitmapValue(DWORD, HBITMAP*) { return E_NOTIMPL; }

IFACEMETHODIMP KivCredential::GetCheckboxValue(DWORD field, BOOL* checked, LPWSTR* label) {
    if (field != kFieldShowPassword || checked == nullptr || label == nullptr) return E_INVALIDARG;
    *checked = show_password ? TRUE : FALSE;
    return SHStrDupW(tile_text(IDS_SHOW_PASSWORD), label);
}

IFACEMETHODIMP KivCredential::GetSubmitButtonValue(DWORD field, DWORD* adjacent_to) {
    if (field != kFieldSubmit || adjacent_to == nullptr) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        if (!policy_loaded) refresh_policy_state();
        *adjacent_to = submit_adjacent_field();
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::GetComboBoxValueCount(DWORD field, DWORD* count, DWORD* selected) {
    if (field != kFieldMethod || count == nullptr || selected == nullptr) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        if (!policy_loaded) refresh_policy_state();
        *count = available_method_count();
        *selected = tile.telegram_available && tile.totp_available && tile.selected_method == kMethodTotp ? 1 : 0;
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::GetComboBoxValueAt(DWORD field, DWORD index, LPWSTR* text) {
    if (field != kFieldMethod || text == nullptr) return E_INVALIDARG;
    *text = nullptr;
    return ComGuard([&]() -> HRESULT {
        if (!policy_loaded) refresh_policy_state();
        int method = kMethodTelegram;
        if (!combo_index_to_method(index, method)) return E_INVALIDARG;
        return SHStrDupW(method == kMethodTelegram ? tile_text(IDS_TELEGRAM_ITEM) : tile_text(IDS_TOTP_ITEM), text);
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
            case kFieldUsername: {
                if (has_user && !sign_in_name().empty()) {
                    // A listed user's tile is bound to that user: what is asked about and
                    // what is packed never follow the (hidden) name field.
                    log_line(L"ignored username update on listed-user tile username=" + log_name());
                    return S_OK;
                }
                if (is_two_factor_step() && value.empty() && !user_name.empty()) {
                    log_line(L"ignored empty hidden-username update during 2FA username=" + log_name());
                    return S_OK;
                }
                if (value != user_name) {
                    kiv::clear_secret(otp_code);
                    code_requested_for.clear();
                    reported_event = {};
                    policy_loaded = false;
                    reset_two_factor_state();
                }
                user_name = value;
                if (!has_user) {
                    qualified_user_name = value;
                    display_name.clear();
                }
                refresh_policy_state();
                tile.status_text =
                    sign_in_name_refusal() != nullptr ? sign_in_name_refusal() : tile_text(IDS_ENTER_PASSWORD);
                log_line(L"username changed username=" + log_name() + L" requires2fa=" + flag(requires_2fa));
                refresh_dynamic_fields();
                return S_OK;
            }
            case kFieldPassword:
            case kFieldPasswordVisible:
                if (is_two_factor_step() && value.empty() && !password.empty()) {
                    log_line(L"ignored empty hidden-password update during 2FA username=" + log_name());
                    return S_OK;
                }
                if (value != password) {
                    kiv::clear_secret(otp_code);
                    code_requested_for.clear();
                    password_checked_for.clear();
                    reset_two_factor_state();
                    tile.status_text = tile_text(IDS_ENTER_PASSWORD);
                }
                set_secret(password, value);
                log_line(L"password updated username=" + log_name() + L" length=" + std::to_wstring(password.size()));
                refresh_dynamic_fields();
                return S_OK;
            case kFieldOtp:
                set_secret(otp_code, value);
                log_line(L"otp updated username=" + log_name() + L" length=" + std::to_wstring(otp_code.size()));
                return S_OK;
            default:
                return E_INVALIDARG;
        }
    });
}

IFACEMETHODIMP KivCredential::SetCheckboxValue(DWORD field, BOOL checked) {
    if (field != kFieldShowPassword) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        show_password = checked != FALSE;
        log_line(L"show password changed username=" + log_name() + L" show=" + flag(show_password));
        if (events == nullptr) return S_OK;
        events->SetFieldString(this, kFieldPassword, password.c_str());
        events->SetFieldString(this, kFieldPasswordVisible, password.c_str());
        if (is_two_factor_step()) {
            events->SetFieldState(this, kFieldPassword, CPFS_HIDDEN);
            events->SetFieldState(this, kFieldPasswordVisible, CPFS_HIDDEN);
            events->SetFieldState(this, kFieldShowPassword, CPFS_HIDDEN);
        } else {
            events->SetFieldState(this, kFieldPassword, show_password ? CPFS_HIDDEN : CPFS_DISPLAY_IN_SELECTED_TILE);
            events->SetFieldState(this, kFieldPasswordVisible,
                                  show_password ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN);
            events->SetFieldState(this, kFieldShowPassword, CPFS_DISPLAY_IN_SELECTED_TILE);
        }
        events->SetFieldSubmitButton(this, kFieldSubmit, submit_adjacent_field());
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::SetComboBoxSelectedValue(DWORD field, DWORD index) {
    if (field != kFieldMethod) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        if (!policy_loaded) refresh_policy_state();
        if (tile.telegram_available && index == 0) {
            tile.selected_method = kMethodTelegram;
            kiv::clear_secret(otp_code);
            tile.status_text = tile_text(IDS_PRESS_SEND);
        } else if (tile.totp_available && index == (tile.telegram_available ? 1u : 0u)) {
            tile.selected_method = kMethodTotp;
            kiv::clear_secret(otp_code);
            code_requested_for.clear();
            tile.status_text = tile_text(IDS_TOTP_PROMPT);
        } else {
            return E_INVALIDARG;
        }
        log_line(L"otp method changed username=" + log_name() + L" method=" + std::to_wstring(tile.selected_method));
        if (events != nullptr) {
            events->SetFieldString(this, kFieldOtp, L"");
            refresh_dynamic_fields();
        }
        return S_OK;
    });
}

IFACEMETHODIMP KivCredential::CommandLinkClicked(DWORD field) {
    if (field != kFieldSendCode) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        send_code();
        refresh_dynamic_fields();
        return S_OK;
    });
}

void KivCredential::send_code() {
    log_line(L"send otp clicked username=" + log_name());
    const std::wstring name = sign_in_name();
    if (name.empty()) {
        tile.status_text = tile_text(IDS_ENTER_USERNAME_FIRST);
        return;
    }
    if (const wchar_t* refusal = sign_in_name_refusal()) {
        tile.status_text = refusal;
        return;
    }
    if (tile.selected_method != kMethodTelegram) {
        enter_two_factor_step();
        tile.status_text = tile.totp_available ? tile_text(IDS_TOTP_PROMPT) : tile_text(IDS_NO_METHOD);
        return;
    }
    if (password.empty()) {
        tile.status_text = tile_text(IDS_ENTER_PASSWORD_FIRST);
        return;
    }
    if (!should_require_2fa(name)) {
        refresh_policy_state();
        tile.status_text = tile_text(IDS_NOT_REQUIRED);
        return;
    }
    // The answer just given holds even when the policy was loaded as not required before.
    requires_2fa = true;
    policy_loaded = true;
    if (!has_configured_2fa_method()) {
        enter_two_factor_step();
        tile.status_text.clear();
        log_line(L"Send code blocked: no 2FA method configured for " + log_name());
        return;
    }
    if (!password_first(name)) return;
    const bool resend = code_requested_for == user_name;
    bool status_set = false;
    if (request_otp(name, status_set)) {
        enter_two_factor_step();
        kiv::clear_secret(otp_code);
        code_requested_for = user_name;
        if (!status_set) tile.status_text = resend ? tile_text(IDS_CODE_RESENT) : tile_text(IDS_CODE_SENT);
        log_line((resend ? L"OTP resent by user action for " : L"OTP sent by user action for ") + log_name());
    } else {
        enter_two_factor_step();
        // Only what this request said may stand: an earlier success text would lie.
        if (!status_set) tile.status_text = tile_text(IDS_CODE_REQUEST_FAILED);
        log_line(L"Send one-time code failed for " + log_name());
    }
}

IFACEMETHODIMP KivCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                               LPWSTR* shown_status, CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) {
    if (response != nullptr) *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    if (shown_status != nullptr) *shown_status = nullptr;
    if (status_icon != nullptr) *status_icon = CPSI_ERROR;
    // Without a response Windows could not tell that a logon was handed over.
    if (serialization == nullptr || response == nullptr) return E_INVALIDARG;
    return ComGuard([&]() -> HRESULT {
        std::wstring shown_text;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_ERROR;
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE result = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        const HRESULT hr = serialize(&result, serialization, shown_text, icon);
        if (shown_status != nullptr && !shown_text.empty()) dup_out(shown_text, shown_status);
        if (status_icon != nullptr) *status_icon = icon;
        *response = result;
        return hr;
    });
}

HRESULT KivCredential::serialize(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, std::wstring& shown_text,
                                 CREDENTIAL_PROVIDER_STATUS_ICON& icon) {
    ZeroMemory(serialization, sizeof(*serialization));
    log_line(L"GetSerialization user_len=" + std::to_wstring(user_name.size()) + L", password_len=" +
             std::to_wstring(password.size()) + L", otp_len=" + std::to_wstring(otp_code.size()) + L", requested_for=" +
             (code_requested_for.empty() ? std::wstring() : name_for_log(code_requested_for)));
    const std::wstring logon_name = sign_in_name();
    if (logon_name.empty()) {
        log_line(L"Blocked: username is empty");
        shown_text = tile_text(IDS_USERNAME_REQUIRED);
        return S_OK;
    }
    if (const wchar_t* refusal = sign_in_name_refusal()) {
        // Never asked about and never packed: what Windows would sign in could differ from
        // what the policy was decided for.
        log_line(L"Blocked: user name refused length=" + std::to_wstring(logon_name.size()));
        tile.status_text = refusal;
        shown_text = refusal;
        return S_OK;
    }
    refresh_policy_state();
    report_fallback_decision();
    if (requires_2fa) {
        enter_two_factor_step();
        if (!has_configured_2fa_method()) {
            tile.status_text.clear();
            log_line(L"Blocked: no 2FA method configured for " + log_name());
            refresh_dynamic_fields();
            shown_text = tile_text(IDS_NO_METHOD);
            return S_OK;
        }
        if (otp_code.empty()) {
            if (tile.selected_method == kMethodTotp) {
                tile.status_text = tile.totp_available ? tile_text(IDS_TOTP_PROMPT) : tile_text(IDS_ENTER_CODE);
            } else if (tile.selected_method == kMethodTelegram && tile.telegram_available) {
                tile.status_text =
                    code_requested_for == user_name ? tile_text(IDS_ENTER_CODE_OR_RESEND) : tile_text(IDS_PRESS_SEND);
            } else {
                tile.status_text = tile_text(IDS_ENTER_CODE);
            }
            log_line(L"Blocked: OTP empty for " + log_name());
            refresh_dynamic_fields();
            shown_text = tile.status_text;
            return S_OK;
        }
        if (!password_first(logon_name)) {
            kiv::clear_secret(otp_code);
            refresh_dynamic_fields();
            shown_text = tile.status_text;
            return S_OK;
        }
        bool status_set = false;
        if (!verify_otp(logon_name, otp_code, status_set)) {
            // A refusal never keeps a text from before ("code sent" included).
            if (!status_set || tile.status_text.empty()) tile.status_text = tile_text(IDS_WRONG_CODE);
            log_line(L"Blocked: invalid OTP for " + log_name());
            kiv::clear_secret(otp_code);
            refresh_dynamic_fields();
            shown_text = tile.status_text;
            return S_OK;
        }
    }
    // One line per logon an exemption lets through, for the audit (not one per keystroke).
    if (!requires_2fa && tile.exempt) log_line(L"Policy exempt: " + log_name() + L" signs in without a second factor");
    // Made before the block exists: nothing after packing may fail and leave it behind.
    const std::wstring served_line = L"Credential serialized for " + user_name;
    PackedLogon packed = pack_logon_serialization(usage_scenario, logon_name, password, *serialization);
    shown_text = std::move(packed.status_text);
    if (FAILED(packed.hr) || !packed.packed) return packed.hr;
    icon = CPSI_SUCCESS;
    *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
    log_line(served_line);
    return S_OK;
}

void KivCredential::report_fallback_decision() {
    const FallbackEvent& event = tile.fallback_event;
    if (event.id == 0 || event == reported_event) return;
    // The Event Log is readable well beyond the administrators: a name that is no account by length.
    kiv::report_event(event.id, {event.reason, name_for_log(event.user)});
    reported_event = event;
}

IFACEMETHODIMP KivCredential::ReportResult(LONG status, LONG substatus, LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*) {
    return ComGuard([&]() -> HRESULT {
        log_line(L"ReportResult username=" + log_name() + L" status=" + hex32(status) + L" substatus=" +
                 hex32(substatus));
        reset_two_factor_state();
        // The next attempt gets a new challenge: the code sent for this one, and the text
        // saying so, belong to the attempt that has ended; its decision is its own to report.
        code_requested_for.clear();
        reported_event = {};
        kiv::clear_secret(otp_code);
        if (tile.status_text == tile_text(IDS_CODE_SENT) || tile.status_text == tile_text(IDS_CODE_RESENT))
            tile.status_text = tile_text(IDS_ENTER_PASSWORD);
        return S_OK;
    });
}

}  // namespace kiv::tile
