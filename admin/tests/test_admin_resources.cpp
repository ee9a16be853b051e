// The resources the programs carry, read back from the files: the window's manifest and
// the version resource of every program and of the logon tile's module.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring program_path(const wchar_t* variable) {
    wchar_t buffer[32768];
    const DWORD length = ::GetEnvironmentVariableW(variable, buffer, 32768);
    if (length == 0 || length >= 32768) return L"";
    std::wstring path(buffer, length);
    if (path[0] == L'/') path = L"Z:" + path;  // CMake names the file with its Unix path under Wine
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

std::string manifest_of(const std::wstring& path) {
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return "";
    std::string text;
    if (HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        HGLOBAL loaded = ::LoadResource(module, found);
        const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
        if (bytes != nullptr) text.assign(static_cast<const char*>(bytes), ::SizeofResource(module, found));
    }
    ::FreeLibrary(module);
    return text;
}

struct Version {
    bool found = false;
    DWORD file_ms = 0, file_ls = 0, product_ms = 0, product_ls = 0, file_type = 0;
    std::vector<std::pair<std::wstring, std::wstring>> strings;
    std::wstring string(const std::wstring& name) const {
        for (const auto& entry : strings) {
            if (entry.first == name) return entry.second;
        }
        return L"<missing>";
    }
};

Version version_of(const std::wstring& path) {
    Version version;
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return version;
    std::vector<unsigned char> block(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return version;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) || fixed == nullptr) {
        return version;
    }
    version.found = fixed->dwSignature == 0xFEEF04BD;
    version.file_ms = fixed->dwFileVersionMS;
    version.file_ls = fixed->dwFileVersionLS;
    version.product_ms = fixed->dwProductVersionMS;
    version.product_ls = fixed->dwProductVersionLS;
    version.file_type = fixed->dwFileType;
    for (const wchar_t* name :
         {L"ProductName", L"CompanyName", L"FileDescription", L"FileVersion", L"ProductVersion", L"OriginalFilename"}) {
        wchar_t* value = nullptr;
        UINT length = 0;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) && value) {
            version.strings.emplace_back(name, value);
        }
    }
    return version;
}

TEST(AdminProgram, ManifestAsksForCommonControlsSixDpiAwarenessAndNoElevation) {
    const std::wstring path = program_path(L"KIV_ADMIN_EXE");
    ASSERT_FALSE(path.empty()) << "KIV_ADMIN_EXE is not set";
    const std::string manifest = manifest_of(path);
    ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST resource 1";
    for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"", "level=\"asInvoker\"",
                             "<dpiAwareness", "PerMonitorV2", "true/pm"}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
}

TEST(Programs, CarryTheTreesVersionAndTheirNames) {
    struct Case {
        const wchar_t* variable;
        const wchar_t* file_name;
        DWORD file_type;
    };
    const Case cases[] = {
        {L"KIV_ADMIN_EXE", L"KivRdpAdmin.exe", VFT_APP},
        {L"KIV_SERVICE_EXE", L"KivRdpAuthService.exe", VFT_APP},
        {L"KIV_CP_DLL", L"KivRdpCredentialProvider.dll", VFT_DLL},
        {L"KIV_INSTALLER_EXE", L"KivRdpInstaller.exe", VFT_APP},
        {L"KIV_UNINSTALLER_EXE", L"KIVUnIstall.exe", VFT_APP},
    };
    const std::wstring expected = KIV_EXPECTED_VERSION;  // the top-level project version
    for (const Case& c : cases) {
        const std::wstring path = program_path(c.variable);
        ASSERT_FALSE(path.empty()) << "not set";
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        const Version version = version_of(path);
        ASSERT_TRUE(version.found) << "no version resource in " << std::string(path.begin(), path.end());
        EXPECT_EQ(version.file_type, c.file_type);
        const std::wstring fixed =
            std::to_wstring(HIWORD(version.file_ms)) + L"." + std::to_wstring(LOWORD(version.file_ms));
        EXPECT_EQ(fixed, expected);
        // The third part is the build's number: a later build has a higher version.
        EXPECT_EQ(HIWORD(version.file_ls), static_cast<unsigned>(KIV_EXPECTED_BUILD));
        EXPECT_EQ(version.product_ms, version.file_ms);
        EXPECT_EQ(version.product_ls, version.file_ls);
        EXPECT_EQ(version.string(L"ProductName"), L"KivRdp");
        EXPECT_NE(version.string(L"CompanyName"), L"<missing>");
        EXPECT_EQ(version.string(L"OriginalFilename"), c.file_name);
        EXPECT_EQ(version.string(L"FileVersion").rfind(expected + L".", 0), 0u);
        EXPECT_EQ(version.string(L"ProductVersion"), version.string(L"FileVersion"));
        const std::wstring description = version.string(L"FileDescription");
        EXPECT_TRUE(description != L"<missing>" && !description.empty());
    }
}

}  // namespace
