// The QR code of an enrolment link, drawn without a window; the run decodes the picture
// with zbarimg (known_qr_decodes) back to the same link.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "kiv/text.h"
#include "bitmap_file.h"
#include "enrolment.h"
#include "settings_model.h"

namespace kiv {
namespace admin {
namespace {

std::wstring environment(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

// The three finder patterns: a dark 7 x 7 ring around a light ring around a dark 3 x 3.
bool has_finder(const QrMatrix& m, int left, int top) {
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 7; ++x) {
            const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
            const bool centre = x >= 2 && x <= 4 && y >= 2 && y <= 4;
            if (m.at(left + x, top + y) != (ring || centre)) return false;
        }
    }
    return true;
}

TEST(QrCode, EncodesTheLinkOfAKnownKey) {
    const std::wstring uri = otpauth_uri(L"CORP\\Alice", L"JBSWY3DPEHPK3PXP");
    const QrMatrix matrix = qr_matrix(uri);
    ASSERT_GE(matrix.size, 21);
    EXPECT_EQ((matrix.size - 17) % 4, 0);
    EXPECT_TRUE(has_finder(matrix, 0, 0));
    EXPECT_TRUE(has_finder(matrix, matrix.size - 7, 0));
    EXPECT_TRUE(has_finder(matrix, 0, matrix.size - 7));
    EXPECT_NE(qr_matrix(otpauth_uri(L"CORP\\Alice", L"JBSWY3DPEHPK3PXQ")).dark, matrix.dark);

    // Drawn with whole pixels per module and a white quiet zone of four modules.
    constexpr int kSide = 300;
    HDC screen = ::GetDC(nullptr);
    HDC dc = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, kSide, kSide);
    ::ReleaseDC(nullptr, screen);
    HGDIOBJ old = ::SelectObject(dc, bitmap);
    RECT all = {0, 0, kSide, kSide};
    ::FillRect(dc, &all, static_cast<HBRUSH>(::GetStockObject(GRAY_BRUSH)));
    paint_qr(dc, all, matrix);
    const int unit = kSide / (matrix.size + 2 * kQrQuietModules);
    const int origin = (kSide - unit * (matrix.size + 2 * kQrQuietModules)) / 2;
    EXPECT_EQ(::GetPixel(dc, origin, origin), RGB(255, 255, 255));
    EXPECT_EQ(::GetPixel(dc, origin + kQrQuietModules * unit - 1, origin + kQrQuietModules * unit - 1),
              RGB(255, 255, 255));
    EXPECT_EQ(::GetPixel(dc, origin + kQrQuietModules * unit, origin + kQrQuietModules * unit), RGB(0, 0, 0));
    EXPECT_EQ(::GetPixel(dc, origin - 1, origin - 1), ::GetPixel(dc, 0, 0));  // nothing drawn outside

    const std::wstring picture = environment(L"KIV_KNOWN_QR");
    if (!picture.empty()) {
        EXPECT_TRUE(test::save_dc_bitmap(dc, 0, 0, kSide, kSide, picture));
        EXPECT_TRUE(test::write_text_file(picture + L".txt", wide_to_utf8(uri)));
    }
    ::SelectObject(dc, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(dc);
}

TEST(QrCode, NothingToEncodeOrTooMuchGivesNoCode) {
    EXPECT_EQ(qr_matrix(L"").size, 0);
    EXPECT_EQ(qr_matrix(std::wstring(3000, L'x')).size, 0);
    // Nothing is drawn for no code.
    HDC dc = ::CreateCompatibleDC(nullptr);
    HBITMAP bitmap = ::CreateCompatibleBitmap(dc, 10, 10);
    HGDIOBJ old = ::SelectObject(dc, bitmap);
    RECT all = {0, 0, 10, 10};
    ::FillRect(dc, &all, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
    paint_qr(dc, all, QrMatrix{});
    EXPECT_EQ(::GetPixel(dc, 5, 5), RGB(0, 0, 0));
    ::SelectObject(dc, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(dc);
}

}  // namespace
}  // namespace admin
}  // namespace kiv
