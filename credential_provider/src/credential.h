// One logon tile: the password step, the two-factor step, and the gate that hands the
// logon to Windows only once the second factor (when one is required) is accepted.
#pragma once

#include <windows.h>

#include <string>

#include "com_object.h"
#include "cp_interfaces.h"
#include "service_client.h"
#include "tile_texts.h"

namespace kiv::tile {

class KivCredential final
    : public ComObject<Implements<ICredentialProviderCredential, IID_ICredentialProviderCredential>> {
public:
    KivCredential();

    // ICredentialProviderCredential
    IFACEMETHODIMP Advise(ICredentialProviderCredentialEvents* events) override;
    IFACEMETHODIMP UnAdvise() override;
    IFACEMETHODIMP SetSelected(BOOL* auto_logon) override;
    IFACEMETHODIMP SetDeselected() override;
    IFACEMETHODIMP GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                 CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) override;
    IFACEMETHODIMP GetStringValue(DWORD field, LPWSTR* value) override;
    IFACEMETHODIMP GetBitmapValue(DWORD field, HBITMAP* bitmap) override;
    IFACEMETHODIMP GetCheckboxValue(DWORD field, BOOL* checked, LPWSTR* label) override;
    IFACEMETHODIMP GetSubmitButtonValue(DWORD field, DWORD* adjacent_to) override;
    IFACEMETHODIMP GetComboBoxValueCount(DWORD field, DWORD* count, DWORD* selected) override;
    IFACEMETHODIMP GetComboBoxValueAt(DWORD field, DWORD index, LPWSTR* text) override;
    IFACEMETHODIMP SetStringValue(DWORD field, LPCWSTR text) override;
    IFACEMETHODIMP SetCheckboxValue(DWORD field, BOOL checked) override;
    IFACEMETHODIMP SetComboBoxSelectedValue(DWORD field, DWORD index) override;
    IFACEMETHODIMP CommandLinkClicked(DWORD field) override;
    IFACEMETHODIMP GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, LPWSTR* status_text,
                                    CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) override;
    IFACEMETHODIMP ReportResult(LONG status, LONG substatus, LPWSTR* status_text,
                                CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) override;

    // Called by the provider before the tile is handed out.
    void set_usage_scenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario);
    void initialize(ICredentialProviderUser* user);
    void initialize_serialized(const std::wstring& user, const std::wstring& password);

    bool is_two_factor_step() const { return requires_2fa && two_factor_step; }

private:
    ~KivCredential() override;

    void refresh_policy_state();
    bool should_require_2fa(const std::wstring& user);
    // Both report whether they set status_text in this call, so that a failure never
    // keeps a success text from before.
    bool request_otp(const std::wstring& user, bool& status_set);
    bool verify_otp(const std::wstring& user, const std::wstring& code, bool& status_set);
    void enter_two_factor_step();
    void reset_two_factor_state();
    bool has_configured_2fa_method() const { return tile.telegram_available || tile.totp_available; }
    DWORD available_method_count() const;
    bool combo_index_to_method(DWORD index, int& method) const;
    std::wstring otp_button_text() const;
    void refresh_dynamic_fields();
    CREDENTIAL_PROVIDER_FIELD_STATE state_of(DWORD field) const;
    DWORD submit_adjacent_field() const;
    bool known_user() const { return has_user && !user_name.empty(); }
    // The one name the service is asked about and the logon is packed for: the DOMAIN\name
    // of the account the listed user's qualified name (else the typed name, trimmed) resolves
    // to; the trimmed text itself when it resolves to no account.
    std::wstring sign_in_name() const;
    // Why the tile will not carry that name (too long, or a character it refuses), else null.
    const wchar_t* sign_in_name_refusal() const;
    // sign_in_name as the log may carry it (name_for_log.h).
    std::wstring log_name() const;
    // Has Windows check the current password for `name` unless it did for this password and
    // name already; false (the refusal in the status text) when Windows refuses it. Called
    // before every code request and check.
    bool password_first(const std::wstring& name);
    void send_code();
    HRESULT serialize(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                      CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, std::wstring& shown_text,
                      CREDENTIAL_PROVIDER_STATUS_ICON& icon);
    void set_secret(std::wstring& member, const std::wstring& value);
    // The tile's own decision (service down) goes to the Event Log once per sign-in.
    void report_fallback_decision();

    ComPtr<ICredentialProviderCredentialEvents> events;
    std::wstring user_name;
    std::wstring display_name;
    std::wstring qualified_user_name;
    std::wstring password;  // zeroed whenever it changes and when the tile goes
    std::wstring otp_code;  // likewise
    std::wstring code_requested_for;
    // The name the current password was last checked for (proven, or Windows could not say).
    std::wstring password_checked_for;
    // What sign_in_name last resolved, and to what.
    mutable std::wstring resolved_for;
    mutable std::wstring resolved_name;
    // Availability flags, selected method, challenge and status text: the members the
    // service calls read and change.
    TileServiceState tile{false, false, kMethodTelegram, L"", tile_text(IDS_ENTER_USERNAME_AND_PASSWORD)};
    FallbackEvent reported_event;  // the fallback decision this sign-in has reported
    CREDENTIAL_PROVIDER_USAGE_SCENARIO usage_scenario = CPUS_LOGON;
    bool policy_loaded = false;
    bool requires_2fa = false;
    bool two_factor_step = false;
    bool from_serialization = false;
    bool has_user = false;
    bool show_password = false;
};

}  // namespace kiv::tile
