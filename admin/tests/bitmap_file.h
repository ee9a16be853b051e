// Pictures the administrator window's tests write for the run to look at (screenshots,
// QR codes to decode): a device context's area as a 24-bit BMP file.
#pragma once

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

namespace kiv {
namespace admin {
namespace test {

// The rectangle of the device context, copied pixel for pixel into the file.
inline bool save_dc_bitmap(HDC source, int left, int top, int width, int height, const std::wstring& path) {
    if (width <= 0 || height <= 0) return false;
    HDC memory_dc = ::CreateCompatibleDC(source);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as a BMP file stores it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = bitmap != nullptr;
    if (ok) {
        HGDIOBJ old = ::SelectObject(memory_dc, bitmap);
        ok = ::BitBlt(memory_dc, 0, 0, width, height, source, left, top, SRCCOPY) != FALSE;
        ::GdiFlush();
        ::SelectObject(memory_dc, old);
    }
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD image_bytes = stride * static_cast<DWORD>(height);
    if (ok) {
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;
        file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
        file.bfSize = file.bfOffBits + image_bytes;
        info.bmiHeader.biSizeImage = image_bytes;
        std::unique_ptr<FILE, int (*)(FILE*)> out(::_wfopen(path.c_str(), L"wb"), &std::fclose);
        ok = out && std::fwrite(&file, sizeof file, 1, out.get()) == 1 &&
             std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out.get()) == 1 &&
             std::fwrite(bits, 1, image_bytes, out.get()) == image_bytes;
    }
    if (bitmap != nullptr) ::DeleteObject(bitmap);
    ::DeleteDC(memory_dc);
    return ok;
}

// A window's client area.
inline bool save_client_bitmap(HWND hwnd, const std::wstring& path) {
    RECT client{};
    ::GetClientRect(hwnd, &client);
    HDC window_dc = ::GetDC(hwnd);
    const bool ok = save_dc_bitmap(window_dc, 0, 0, client.right, client.bottom, path);
    ::ReleaseDC(hwnd, window_dc);
    return ok;
}

inline bool write_text_file(const std::wstring& path, const std::string& bytes) {
    std::unique_ptr<FILE, int (*)(FILE*)> out(::_wfopen(path.c_str(), L"wb"), &std::fclose);
    return out && std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
}

}  // namespace test
}  // namespace admin
}  // namespace kiv
