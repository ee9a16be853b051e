#include "logon_ui.h"

#include <objbase.h>

#include <cstring>
#include <utility>

#include "kiv/product.h"
#include "string_block.h"

namespace kiv {
namespace logonui {
namespace {

using DllGetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

const CLSID& kProviderClsid = kiv::kProviderClassId;
const CLSID& kFilterClsid = kiv::kFilterClassId;

// Reference counting shared by the fakes below.
template <class Interface>
class FakeUnknown : public Interface {
public:
    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_INVALIDARG;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, own_iid(riid))) return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    IFACEMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

protected:
    virtual ~FakeUnknown() = default;
    // Each fake answers for its own interface; the caller's identifier is compared there.
    virtual REFIID own_iid(REFIID asked) const = 0;

private:
    // Starts at 1: whoever creates a fake holds its first reference and has to release it.
    LONG refs_ = 1;
};

class FakeProviderUser final : public FakeUnknown<ICredentialProviderUser> {
public:
    explicit FakeProviderUser(FakeUser user) : user_(std::move(user)) {}
    IFACEMETHODIMP GetSid(LPWSTR* sid) override {
        if (sid) *sid = nullptr;
        return E_NOTIMPL;
    }
    IFACEMETHODIMP GetProviderID(GUID* id) override {
        if (id) *id = GUID{};
        return E_NOTIMPL;
    }
    IFACEMETHODIMP GetStringValue(REFPROPERTYKEY key, LPWSTR* value) override {
        if (value == nullptr) return E_INVALIDARG;
        *value = nullptr;
        const std::wstring* text = nullptr;
        if (same_key(key, PKEY_Identity_UserName)) text = &user_.user_name;
        if (same_key(key, PKEY_Identity_QualifiedUserName)) text = &user_.qualified_user_name;
        if (same_key(key, PKEY_Identity_DisplayName)) text = &user_.display_name;
        if (text == nullptr || text->empty()) return E_INVALIDARG;
        const std::size_t bytes = (text->size() + 1) * sizeof(wchar_t);
        *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (*value == nullptr) return E_OUTOFMEMORY;
        std::memcpy(*value, text->c_str(), bytes);
        return S_OK;
    }
    IFACEMETHODIMP GetValue(REFPROPERTYKEY, PROPVARIANT*) override { return E_NOTIMPL; }

private:
    static bool same_key(const PROPERTYKEY& a, const PROPERTYKEY& b) {
        return IsEqualGUID(a.fmtid, b.fmtid) && a.pid == b.pid;
    }
    REFIID own_iid(REFIID) const override { return IID_ICredentialProviderUser; }
    FakeUser user_;
};

class FakeUserArray final : public FakeUnknown<ICredentialProviderUserArray> {
public:
    explicit FakeUserArray(std::vector<FakeUser> users) : users_(std::move(users)) {}
    // Accepts a filter but does not apply it: GetCount and GetAt still cover all the users.
    IFACEMETHODIMP SetProviderFilter(REFGUID) override { return S_OK; }
    IFACEMETHODIMP GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* options) override {
        if (options == nullptr) return E_INVALIDARG;
        *options = CPAO_NONE;
        return S_OK;
    }
    IFACEMETHODIMP GetCount(DWORD* count) override {
        if (count == nullptr) return E_INVALIDARG;
        *count = static_cast<DWORD>(users_.size());
        return S_OK;
    }
    IFACEMETHODIMP GetAt(DWORD index, ICredentialProviderUser** user) override {
        if (user == nullptr) return E_INVALIDARG;
        *user = nullptr;
        // Valid indexes run from 0 to size - 1. Each call builds a new user object, whose first
        // reference belongs to the caller.
        if (index >= users_.size()) return E_INVALIDARG;
        *user = new FakeProviderUser(users_[index]);
        return S_OK;
    }

private:
    REFIID own_iid(REFIID) const override { return IID_ICredentialProviderUserArray; }
    std::vector<FakeUser> users_;
};

}  // namespace

class EventsRecorder final : public FakeUnknown<ICredentialProviderCredentialEvents> {
public:
    IFACEMETHODIMP SetFieldState(ICredentialProviderCredential*, DWORD field,
                                 CREDENTIAL_PROVIDER_FIELD_STATE state) override {
        Push push;
        push.state = state;
        return record(Push::kState, field, std::move(push));
    }
    IFACEMETHODIMP SetFieldInteractiveState(ICredentialProviderCredential*, DWORD field,
                                            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
        return other(field);
    }
    IFACEMETHODIMP SetFieldString(ICredentialProviderCredential*, DWORD field, LPCWSTR text) override {
        Push push;
        push.text = text != nullptr ? text : L"";
        return record(Push::kString, field, std::move(push));
    }
    IFACEMETHODIMP SetFieldCheckbox(ICredentialProviderCredential*, DWORD field, BOOL, LPCWSTR) override {
        return other(field);
    }
    IFACEMETHODIMP SetFieldBitmap(ICredentialProviderCredential*, DWORD field, HBITMAP) override {
        return other(field);
    }
    IFACEMETHODIMP SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD field, DWORD) override {
        return other(field);
    }
    IFACEMETHODIMP DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD field, DWORD) override {
        return other(field);
    }
    IFACEMETHODIMP AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD field, LPCWSTR) override {
        return other(field);
    }
    IFACEMETHODIMP SetFieldSubmitButton(ICredentialProviderCredential*, DWORD field, DWORD adjacent) override {
        Push push;
        push.adjacent = adjacent;
        return record(Push::kSubmitButton, field, std::move(push));
    }
    IFACEMETHODIMP OnCreatingWindow(HWND* window) override {
        if (window == nullptr) return E_INVALIDARG;
        *window = nullptr;
        return S_OK;
    }

    // Oldest first. Tile::TakePushes empties it, so it holds what came in since the last take.
    std::vector<Push> pushes;

private:
    HRESULT other(DWORD field) { return record(Push::kOther, field, Push{}); }
    HRESULT record(Push::Kind kind, DWORD field, Push push) {
        push.kind = kind;
        push.field = field;
        pushes.push_back(std::move(push));
        return S_OK;
    }
    REFIID own_iid(REFIID) const override { return IID_ICredentialProviderCredentialEvents; }
};

KerberosLogon decode_kerberos_logon(const BYTE* block, ULONG size) {
    KerberosLogon logon;
    if (block == nullptr || size < 64) {
        logon.error = L"block shorter than its 64-byte header";
        return logon;
    }
    std::memcpy(&logon.message_type, block, 4);
    const ULONG offsets[] = {8, 24, 40};
    KerberosLogon::Counted* strings[] = {&logon.domain, &logon.user, &logon.password};
    for (int i = 0; i < 3; ++i) {
        KerberosLogon::Counted& counted = *strings[i];
        std::memcpy(&counted.length, block + offsets[i], 2);
        std::memcpy(&counted.maximum_length, block + offsets[i] + 2, 2);
        std::memcpy(&counted.offset, block + offsets[i] + 8, 8);
        if (counted.length % 2 != 0 || counted.offset > size || size - counted.offset < counted.maximum_length ||
            counted.maximum_length < counted.length) {
            logon.error = L"counted string " + std::to_wstring(i) + L" does not lie inside the block";
            return logon;
        }
        counted.text.assign(counted.length / 2, L'\0');
        if (counted.length > 0) std::memcpy(&counted.text[0], block + counted.offset, counted.length);
    }
    logon.valid = true;
    return logon;
}

// Takes over one reference to each object without adding its own; the destructor gives both back.
Tile::Tile(ICredentialProviderCredential* credential, EventsRecorder* recorder)
    : credential_(credential), recorder_(recorder) {}

// Leaves the source with null pointers, so its destructor does nothing and neither object is
// released twice.
Tile::Tile(Tile&& other) noexcept
    : credential_(std::exchange(other.credential_, nullptr)), recorder_(std::exchange(other.recorder_, nullptr)) {}

Tile& Tile::operator=(Tile&& other) noexcept {
    if (this != &other) {
        // old takes the present pair and releases it at the end of this block, through the normal
        // destructor with its UnAdvise. Overwriting the pointers directly would leak both objects.
        Tile old(std::move(*this));
        credential_ = std::exchange(other.credential_, nullptr);
        recorder_ = std::exchange(other.recorder_, nullptr);
    }
    return *this;
}

Tile::~Tile() {
    if (credential_ != nullptr) {
        // The credential is told to stop reporting before anything is released, and the recorder
        // goes last, so it is still alive during these calls.
        credential_->UnAdvise();
        credential_->Release();
    }
    if (recorder_ != nullptr) recorder_->Release();
}

BOOL Tile::select() {
    BOOL auto_logon = FALSE;
    credential_->SetSelected(&auto_logon);
    return auto_logon;
}

CREDENTIAL_PROVIDER_FIELD_STATE Tile::state(DWORD field) const {
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
    if (FAILED(credential_->GetFieldState(field, &state, &interactive))) return CPFS_HIDDEN;
    return state;
}

std::wstring Tile::string(DWORD field) const {
    LPWSTR value = nullptr;
    std::wstring text;
    if (SUCCEEDED(credential_->GetStringValue(field, &value)) && value != nullptr) text = value;
    CoTaskMemFree(value);
    return text;
}

std::vector<std::wstring> Tile::method_items() const {
    std::vector<std::wstring> items;
    DWORD count = 0, selected = 0;
    if (FAILED(credential_->GetComboBoxValueCount(5, &count, &selected))) return items;
    for (DWORD i = 0; i < count; ++i) {
        LPWSTR text = nullptr;
        if (SUCCEEDED(credential_->GetComboBoxValueAt(5, i, &text)) && text != nullptr) items.push_back(text);
        CoTaskMemFree(text);
    }
    return items;
}

DWORD Tile::submit_adjacent() const {
    DWORD adjacent = 0xFFFFFFFF;
    credential_->GetSubmitButtonValue(9, &adjacent);
    return adjacent;
}

HRESULT Tile::type(DWORD field, const std::wstring& text) { return credential_->SetStringValue(field, text.c_str()); }
HRESULT Tile::check(bool checked) { return credential_->SetCheckboxValue(4, checked ? TRUE : FALSE); }
HRESULT Tile::choose_method(DWORD index) { return credential_->SetComboBoxSelectedValue(5, index); }
HRESULT Tile::click(DWORD field) { return credential_->CommandLinkClicked(field); }

SubmitResult Tile::submit() {
    SubmitResult result;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    LPWSTR status = nullptr;
    result.hr = credential_->GetSerialization(&result.response, &serialization, &status, &result.icon);
    if (status != nullptr) {
        result.status_text = std::wstring(status);
        CoTaskMemFree(status);
    }
    if (serialization.rgbSerialization != nullptr) {
        result.block.assign(serialization.rgbSerialization,
                            serialization.rgbSerialization + serialization.cbSerialization);
        // Windows owns the block once it is returned; wipe it as it would.
        SecureZeroMemory(serialization.rgbSerialization, serialization.cbSerialization);
        CoTaskMemFree(serialization.rgbSerialization);
    }
    result.package = serialization.ulAuthenticationPackage;
    result.provider = serialization.clsidCredentialProvider;
    return result;
}

HRESULT Tile::report(NTSTATUS status, NTSTATUS substatus) {
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    const HRESULT hr = credential_->ReportResult(status, substatus, &text, &icon);
    CoTaskMemFree(text);
    return hr;
}

std::vector<Push> Tile::take_pushes() { return std::exchange(recorder_->pushes, {}); }

std::optional<std::wstring> Tile::last_pushed_string(DWORD field) const {
    std::optional<std::wstring> last;
    for (const Push& push : recorder_->pushes) {
        if (push.kind == Push::kString && push.field == field) last = push.text;
    }
    return last;
}

LogonUi::~LogonUi() {
    release_provider();
    // The module stays loaded: tiles a caller still holds would point into it.
}

bool LogonUi::load(const std::wstring& dll_path) {
    module_ = LoadLibraryW(dll_path.c_str());
    if (module_ == nullptr) {
        error_ = L"LoadLibrary failed, error=" + std::to_wstring(GetLastError());
        return false;
    }
    auto get_class_object =
        reinterpret_cast<DllGetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    if (get_class_object == nullptr) {
        error_ = L"DllGetClassObject is not exported";
        return false;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = get_class_object(kProviderClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || factory == nullptr) {
        error_ = L"DllGetClassObject failed, hr=" + std::to_wstring(hr);
        return false;
    }
    hr = factory->CreateInstance(nullptr, IID_ICredentialProvider, reinterpret_cast<void**>(&provider_));
    factory->Release();
    if (FAILED(hr) || provider_ == nullptr) {
        error_ = L"CreateInstance of the provider failed, hr=" + std::to_wstring(hr);
        provider_ = nullptr;
        return false;
    }
    return true;
}

void LogonUi::use(ICredentialProvider* provider) {
    release_provider();
    provider_ = provider;
}

HRESULT LogonUi::set_scenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) {
    return provider_->SetUsageScenario(scenario, 0);
}

HRESULT LogonUi::set_users(const std::vector<FakeUser>& users) {
    ICredentialProviderSetUserArray* setter = nullptr;
    HRESULT hr = provider_->QueryInterface(IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&setter));
    if (FAILED(hr)) return hr;
    auto* array = new FakeUserArray(users);
    hr = setter->SetUserArray(array);
    array->Release();
    setter->Release();
    return hr;
}

HRESULT LogonUi::set_serialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) {
    return provider_->SetSerialization(serialization);
}

DWORD LogonUi::tile_count(DWORD* default_index) const {
    DWORD count = 0, by_default = 0;
    BOOL auto_logon = FALSE;
    if (FAILED(provider_->GetCredentialCount(&count, &by_default, &auto_logon))) return 0;
    if (default_index != nullptr) *default_index = by_default;
    return count;
}

Tile advised(ICredentialProviderCredential* credential) {
    auto* recorder = new EventsRecorder();
    credential->Advise(recorder);
    return Tile(credential, recorder);
}

std::optional<Tile> LogonUi::tile_at(DWORD index) {
    ICredentialProviderCredential* credential = nullptr;
    if (FAILED(provider_->GetCredentialAt(index, &credential)) || credential == nullptr) return std::nullopt;
    return advised(credential);
}

HRESULT LogonUi::can_unload_now() const {
    if (module_ == nullptr) return E_NOTIMPL;
    auto can_unload =
        reinterpret_cast<DllCanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
    return can_unload != nullptr ? can_unload() : E_NOTIMPL;
}

HRESULT LogonUi::create_filter(ICredentialProviderFilter** filter) const {
    *filter = nullptr;
    if (module_ == nullptr) return E_NOTIMPL;
    auto get_class_object =
        reinterpret_cast<DllGetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    if (get_class_object == nullptr) return E_NOTIMPL;
    IClassFactory* factory = nullptr;
    HRESULT hr = get_class_object(kFilterClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(nullptr, IID_ICredentialProviderFilter, reinterpret_cast<void**>(filter));
    factory->Release();
    return hr;
}

void LogonUi::release_provider() {
    if (provider_ != nullptr) provider_->Release();
    provider_ = nullptr;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size : 0, '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    }
    return out;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(size > 0 ? size : 0, L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

std::wstring field_name(DWORD field) {
    static const wchar_t* const kNames[] = {L"title",         L"username", L"password",  L"password-visible",
                                            L"show-password", L"method",   L"send-code", L"no-method",
                                            L"otp",           L"submit",   L"status"};
    return field < ARRAYSIZE(kNames) ? kNames[field] : L"field" + std::to_wstring(field);
}

std::wstring state_name(CREDENTIAL_PROVIDER_FIELD_STATE state) {
    switch (state) {
        case CPFS_HIDDEN:
            return L"hidden";
        case CPFS_DISPLAY_IN_SELECTED_TILE:
            return L"shown";
        case CPFS_DISPLAY_IN_DESELECTED_TILE:
            return L"shown-deselected";
        case CPFS_DISPLAY_IN_BOTH:
            return L"shown-both";
        default:
            return L"state" + std::to_wstring(static_cast<int>(state));
    }
}

namespace {

BOOL CALLBACK add_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) {
    reinterpret_cast<std::vector<WORD>*>(found)->push_back(language);
    return TRUE;
}

}  // namespace

std::vector<std::wstring> module_texts(HMODULE module, UINT id) {
    std::vector<std::wstring> texts;
    const LPCWSTR block = MAKEINTRESOURCEW(static_cast<WORD>(id / 16 + 1));
    std::vector<WORD> languages;
    ::EnumResourceLanguagesW(module, RT_STRING, block, &add_language, reinterpret_cast<LONG_PTR>(&languages));
    tile::StringBlock found;
    for (WORD language : languages) {
        if (tile::read_string_block(module, id / 16, language, found) && !found[id % 16].empty()) {
            texts.push_back(std::move(found[id % 16]));
        }
    }
    return texts;
}

}  // namespace logonui
}  // namespace kiv
