// The names the deliverables agree on: a class id written as text (registry, setup) must be
// the very id the module answers for, and the keys that enable the classes must name them.
#include <gtest/gtest.h>

#include <objbase.h>
#include <sddl.h>

#include <string>

#include "kiv/product.h"

namespace {

std::wstring AsRegistryText(const CLSID& id) {
    wchar_t text[40] = {};
    const int length = ::StringFromGUID2(id, text, 40);
    return length > 0 ? std::wstring(text, static_cast<std::size_t>(length - 1)) : std::wstring();
}

TEST(ProductNames, EachClassIdHasOneValueInBothForms) {
    struct Case {
        const char* what;
        const CLSID& id;
        const wchar_t* text;
        const wchar_t* key;
        const wchar_t* key_parent;
    };
    const Case cases[] = {
        {"provider", kiv::kProviderClassId, kiv::kProviderClsid, kiv::kProviderKey,
         L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"},
        {"filter", kiv::kFilterClassId, kiv::kFilterClsid, kiv::kFilterKey,
         L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AsRegistryText(c.id), c.text);
        EXPECT_EQ(std::wstring(c.key), std::wstring(c.key_parent) + c.text);
    }
    EXPECT_FALSE(IsEqualCLSID(kiv::kProviderClassId, kiv::kFilterClassId));
}

TEST(ProductNames, AccessListsParse) {
    for (const wchar_t* sddl : {kiv::kConfigFileSddl, kiv::kDataFolderSddl}) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
            << ::GetLastError();
        ::LocalFree(descriptor);
    }
}

}  // namespace
