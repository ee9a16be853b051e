#include "enrolment.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "kiv/text.h"
#include "qrcodegen.hpp"

namespace kiv {
namespace admin {
namespace {

// Registered formats the Windows clipboard history, the cloud clipboard and well-behaved
// clipboard monitors look for before they keep a copy.
constexpr const wchar_t* kExcludeFormat = L"ExcludeClipboardContentFromMonitorProcessing";
constexpr const wchar_t* kHistoryFormat = L"CanIncludeInClipboardHistory";
constexpr const wchar_t* kCloudFormat = L"CanUploadToCloudClipboard";

HGLOBAL global_copy(const void* data, std::size_t bytes) {
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr) return nullptr;
    void* target = ::GlobalLock(memory);
    if (target == nullptr) {
        ::GlobalFree(memory);
        return nullptr;
    }
    std::memcpy(target, data, bytes);
    ::GlobalUnlock(memory);
    return memory;
}

// The clipboard owns the memory once SetClipboardData succeeds.
bool put(UINT format, const void* data, std::size_t bytes) {
    if (format == 0) return false;
    HGLOBAL memory = global_copy(data, bytes);
    if (memory == nullptr) return false;
    if (::SetClipboardData(format, memory) == nullptr) {
        ::GlobalFree(memory);
        return false;
    }
    return true;
}

}  // namespace

QrMatrix qr_matrix(const std::wstring& text) {
    QrMatrix matrix;
    const std::string bytes = wide_to_utf8(text);
    if (bytes.empty()) return matrix;
    try {
        const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(bytes.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
        matrix.size = code.getSize();
        matrix.dark.resize(static_cast<std::size_t>(matrix.size) * matrix.size);
        for (int y = 0; y < matrix.size; ++y) {
            for (int x = 0; x < matrix.size; ++x) {
                matrix.dark[static_cast<std::size_t>(y) * matrix.size + x] = code.getModule(x, y);
            }
        }
    } catch (const std::exception&) {
        matrix = QrMatrix{};
    }
    return matrix;
}

void paint_qr(HDC dc, const RECT& area, const QrMatrix& matrix) {
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    if (matrix.size == 0 || width <= 0 || height <= 0) return;
    const int modules = matrix.size + 2 * kQrQuietModules;
    const int unit = std::max(1, std::min(width, height) / modules);
    const int side = unit * modules;
    const int left = area.left + (width - side) / 2;
    const int top = area.top + (height - side) / 2;
    RECT white = {left, top, left + side, top + side};
    ::FillRect(dc, &white, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
    HBRUSH black = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
    for (int y = 0; y < matrix.size; ++y) {
        for (int x = 0; x < matrix.size; ++x) {
            if (!matrix.at(x, y)) continue;
            const int px = left + (x + kQrQuietModules) * unit;
            const int py = top + (y + kQrQuietModules) * unit;
            RECT module = {px, py, px + unit, py + unit};
            ::FillRect(dc, &module, black);
        }
    }
}

bool copy_private_text(HWND owner, const std::wstring& text) {
    if (!::OpenClipboard(owner)) return false;
    bool ok = ::EmptyClipboard() != FALSE;
    const DWORD no = 0;
    // All four in one opening of the clipboard: listeners hear of it only once it is
    // closed, and then find the markers beside the text.
    ok = ok && put(::RegisterClipboardFormatW(kExcludeFormat), &no, sizeof no);
    ok = ok && put(::RegisterClipboardFormatW(kHistoryFormat), &no, sizeof no);
    ok = ok && put(::RegisterClipboardFormatW(kCloudFormat), &no, sizeof no);
    ok = ok && put(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    if (!ok) ::EmptyClipboard();
    ::CloseClipboard();
    return ok;
}

}  // namespace admin
}  // namespace kiv
