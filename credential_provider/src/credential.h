// One logon tile: the password step, the two-factor step, and the gate that hands the
// logon to Windows only once the second factor (when one is required) is accepted.
#pragma once

#include <windows.h>

#include <string>

#include "com_object.h"
#include "cp_interfaces.h"
#include "service_client.h"
#include "tile_texts.h"

class KivCredential final
    : public ComObject<Implements<ICredentialProviderCredential, IID_ICredentialProviderCredential>> {
public:
    KivCredential();

    // ICredentialProviderCredential
    IFACEMETHODIMP Advise(ICredentialProviderCredentialEvents* events) override;
    IFACEMETHODIMP UnAdvise() override;
    IFACEMETHODIMP SetSelected(BOOL* autoLogon) override;
    IFACEMETHODIMP SetDeselected() override;
    IFACEMETHODIMP GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                 CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) override;
    IFACEMETHODIMP GetStringValue(DWORD field, LPWSTR* value) override;
    IFACEMETHODIMP GetBitmapValue(DWORD field, HBITMAP* bitmap) override;
    IFACEMETHODIMP GetCheckboxValue(DWORD field, BOOL* checked, LPWSTR* label) override;
    IFACEMETHODIMP GetSubmitButtonValue(DWORD field, DWORD* adjacentTo) override;
    IFACEMETHODIMP GetComboBoxValueCount(DWORD field, DWORD* count, DWORD* selected) override;
    IFACEMETHODIMP GetComboBoxValueAt(DWORD field, DWORD index, LPWSTR* text) override;
    IFACEMETHODIMP SetStringValue(DWORD field, LPCWSTR text) override;
    IFACEMETHODIMP SetCheckboxValue(DWORD field, BOOL checked) override;
    IFACEMETHODIMP SetComboBoxSelectedValue(DWORD field, DWORD index) override;
    IFACEMETHODIMP CommandLinkClicked(DWORD field) override;
    IFACEMETHODIMP GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, LPWSTR* statusText,
                                    CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) override;
    IFACEMETHODIMP ReportResult(LONG status, LONG substatus, LPWSTR* statusText,
                                CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) override;

    // Called by the provider before the tile is handed out.
    void SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario);
    void Initialize(ICredentialProviderUser* user);
    void InitializeSerialized(const std::wstring& user, const std::wstring& password);

    bool IsTwoFactorStep() const { return requires2fa && twoFactorStep; }

private:
    ~KivCredential() override;

    void RefreshPolicyState();
    bool ShouldRequire2Fa(const std::wstring& user);
    // Both report whether they set statusText in this call, so that a failure never
    // keeps a success text from before.
    bool RequestOtp(const std::wstring& user, bool& statusSet);
    bool VerifyOtp(const std::wstring& user, const std::wstring& code, bool& statusSet);
    void EnterTwoFactorStep();
    void ResetTwoFactorState();
    bool HasConfigured2FaMethod() const { return tile.telegramAvailable || tile.totpAvailable; }
    DWORD AvailableMethodCount() const;
    bool ComboIndexToMethod(DWORD index, int& method) const;
    std::wstring OtpButtonText() const;
    void RefreshDynamicFields();
    CREDENTIAL_PROVIDER_FIELD_STATE StateOf(DWORD field) const;
    DWORD SubmitAdjacentField() const;
    bool KnownUser() const { return hasUser && !userName.empty(); }
    // The one name the service is asked about and the logon is packed for: the DOMAIN\name
    // of the account the listed user's qualified name (else the typed name, trimmed) resolves
    // to; the trimmed text itself when it resolves to no account.
    std::wstring SignInName() const;
    // Why the tile will not carry that name (too long, or a character it refuses), else null.
    const wchar_t* SignInNameRefusal() const;
    // SignInName as the log may carry it (name_for_log.h).
    std::wstring LogName() const;
    // Has Windows check the current password for `name` unless it did for this password and
    // name already; false (the refusal in the status text) when Windows refuses it. Called
    // before every code request and check.
    bool PasswordFirst(const std::wstring& name);
    void SendCode();
    HRESULT Serialize(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                      CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, std::wstring& shownText,
                      CREDENTIAL_PROVIDER_STATUS_ICON& icon);
    void SetSecret(std::wstring& member, const std::wstring& value);
    // The tile's own decision (service down) goes to the Event Log once per sign-in.
    void ReportFallbackDecision();

    ComPtr<ICredentialProviderCredentialEvents> events;
    std::wstring userName;
    std::wstring displayName;
    std::wstring qualifiedUserName;
    std::wstring password;  // zeroed whenever it changes and when the tile goes
    std::wstring otpCode;   // likewise
    std::wstring codeRequestedFor;
    // The name the current password was last checked for (proven, or Windows could not say).
    std::wstring passwordCheckedFor;
    // What SignInName last resolved, and to what.
    mutable std::wstring resolvedFor;
    mutable std::wstring resolvedName;
    // Availability flags, selected method, challenge and status text: the members the
    // service calls read and change.
    TileServiceState tile{false, false, kMethodTelegram, L"", TileText(IDS_ENTER_USERNAME_AND_PASSWORD)};
    FallbackEvent reportedEvent;  // the fallback decision this sign-in has reported
    CREDENTIAL_PROVIDER_USAGE_SCENARIO usageScenario = CPUS_LOGON;
    bool policyLoaded = false;
    bool requires2fa = false;
    bool twoFactorStep = false;
    bool fromSerialization = false;
    bool hasUser = false;
    bool showPassword = false;
};
