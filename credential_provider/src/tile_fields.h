// The tile's eleven fields: identifiers, types and labels, shared by the provider (which
// describes them to Windows) and the tile (which fills them).
#pragma once

#include <windows.h>

#include "cp_interfaces.h"
#include "tile_text_ids.h"

namespace kiv::tile {

enum TileField : DWORD {
    kFieldTitle = 0,
    kFieldUsername = 1,
    kFieldPassword = 2,
    kFieldPasswordVisible = 3,
    kFieldShowPassword = 4,
    kFieldMethod = 5,
    kFieldSendCode = 6,
    kFieldNoMethod = 7,
    kFieldOtp = 8,
    kFieldSubmit = 9,
    kFieldStatus = 10,
};

constexpr DWORD kFieldCount = 11;

struct FieldDescription {
    CREDENTIAL_PROVIDER_FIELD_TYPE type;
    UINT label;  // a text identifier; 0 for a field without a label
};

// Indexed by TileField.
constexpr FieldDescription kFieldDescriptions[kFieldCount] = {
    {CPFT_SMALL_TEXT, IDS_TITLE},
    {CPFT_EDIT_TEXT, IDS_USERNAME_LABEL},
    {CPFT_PASSWORD_TEXT, IDS_PASSWORD_LABEL},
    {CPFT_EDIT_TEXT, IDS_PASSWORD_LABEL},
    {CPFT_CHECKBOX, IDS_SHOW_PASSWORD},
    {CPFT_COMBOBOX, IDS_METHOD_LABEL},
    {CPFT_COMMAND_LINK, IDS_SEND_LINK},
    {CPFT_SMALL_TEXT, IDS_NO_METHOD},
    {CPFT_PASSWORD_TEXT, IDS_OTP_LABEL},
    {CPFT_SUBMIT_BUTTON, IDS_SUBMIT_LABEL},
    {CPFT_SMALL_TEXT, 0},
};

}  // namespace kiv::tile
