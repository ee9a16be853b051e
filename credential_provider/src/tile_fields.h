// The tile's eleven fields: identifiers, types and labels, shared by the provider (which
// describes them to Windows) and the tile (which fills them).
#pragma once

#include <windows.h>

#include <new>

#include "cp_interfaces.h"
#include "tile_texts.h"

enum TileField : DWORD {
    FieldTitle = 0,
    FieldUsername = 1,
    FieldPassword = 2,
    FieldPasswordVisible = 3,
    FieldShowPassword = 4,
    FieldMethod = 5,
    FieldSendCode = 6,
    FieldNoMethod = 7,
    FieldOtp = 8,
    FieldSubmit = 9,
    FieldStatus = 10,
};

constexpr DWORD kFieldCount = 11;

struct FieldDescription {
    CREDENTIAL_PROVIDER_FIELD_TYPE type;
    const wchar_t* label;
};

// Indexed by TileField.
constexpr FieldDescription kFieldDescriptions[kFieldCount] = {
    {CPFT_SMALL_TEXT, tile_text::kTitle},
    {CPFT_EDIT_TEXT, tile_text::kUsernameLabel},
    {CPFT_PASSWORD_TEXT, tile_text::kPasswordLabel},
    {CPFT_EDIT_TEXT, tile_text::kPasswordLabel},
    {CPFT_CHECKBOX, tile_text::kShowPassword},
    {CPFT_COMBOBOX, tile_text::kMethodLabel},
    {CPFT_COMMAND_LINK, tile_text::kSendLink},
    {CPFT_SMALL_TEXT, tile_text::kNoMethod},
    {CPFT_PASSWORD_TEXT, tile_text::kOtpLabel},
    {CPFT_SUBMIT_BUTTON, tile_text::kSubmitLabel},
    {CPFT_SMALL_TEXT, L""},
};

// No exception may leave a COM method: an allocation failure becomes E_OUTOFMEMORY and
// anything else E_UNEXPECTED.
template <class Body>
HRESULT ComGuard(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
