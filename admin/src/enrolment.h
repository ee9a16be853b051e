// Enrolment of an authenticator app from the window: the QR code of the otpauth:// link
// (encoded by Nayuki's QR Code generator) and the link copied to the clipboard so that
// clipboard history and cloud sync leave it out.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kiv {
namespace admin {

// The modules of one QR code, row by row; size 0 when the text could not be encoded.
struct QrMatrix {
    int size = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

QrMatrix qr_matrix(const std::wstring& text);

// Quiet zone around the code, in modules, as scanners expect it.
inline constexpr int kQrQuietModules = 4;

// Paints the code centred in the rectangle, black on white, whole pixels per module.
void paint_qr(HDC dc, const RECT& area, const QrMatrix& matrix);

// Puts the text on the clipboard with the formats that keep it out of clipboard history,
// cloud clipboard and clipboard monitors. False when the clipboard could not be set.
bool copy_private_text(HWND owner, const std::wstring& text);

}  // namespace admin
}  // namespace kiv
