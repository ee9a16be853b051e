// The IUnknown the module's objects share: which interfaces each answers for, one identity
// across them, references counted from one, and the module held while any object lives.
#include <gtest/gtest.h>

#include <vector>

#include "com_object.h"
#include "credential.h"
#include "filter.h"
#include "provider.h"

namespace kiv::tile {

namespace {

struct Case {
    const char* name;
    IUnknown* (*make)();
    std::vector<const IID*> answers;
};

IUnknown* make_provider() { return static_cast<ICredentialProvider*>(new KivCredentialProvider()); }
IUnknown* make_filter() { return new KivCredentialFilter(); }
IUnknown* make_credential() { return new KivCredential(); }

const IID* const kAskedFor[] = {
    &IID_ICredentialProvider,           &IID_ICredentialProviderSetUserArray,     &IID_ICredentialProviderFilter,
    &IID_ICredentialProviderCredential, &IID_ICredentialProviderCredentialEvents, &IID_IClassFactory};

TEST(ComObject, AnswersForItsInterfacesWithOneIdentity) {
    const Case cases[] = {
        {"provider", make_provider, {&IID_ICredentialProvider, &IID_ICredentialProviderSetUserArray}},
        {"filter", make_filter, {&IID_ICredentialProviderFilter}},
        {"credential", make_credential, {&IID_ICredentialProviderCredential}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IUnknown* object = c.make();
        ASSERT_NE(object, nullptr);
        EXPECT_TRUE(module_in_use());

        void* identity = nullptr;
        ASSERT_EQ(object->QueryInterface(IID_IUnknown, &identity), S_OK);
        EXPECT_EQ(identity, object) << "IUnknown is the first interface of the table";
        for (const IID* iid : kAskedFor) {
            bool listed = false;
            for (const IID* answered : c.answers) listed = listed || IsEqualIID(*iid, *answered);
            void* out = reinterpret_cast<void*>(0x1234);
            const HRESULT hr = object->QueryInterface(*iid, &out);
            if (!listed) {
                EXPECT_EQ(hr, E_NOINTERFACE);
                EXPECT_EQ(out, nullptr);
                continue;
            }
            ASSERT_EQ(hr, S_OK);
            auto* asked = static_cast<IUnknown*>(out);
            void* again = nullptr;
            ASSERT_EQ(asked->QueryInterface(IID_IUnknown, &again), S_OK);
            EXPECT_EQ(again, identity) << "every interface leads back to the same object";
            static_cast<IUnknown*>(again)->Release();
            asked->Release();
        }
        EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);

        // One creation reference, one from the IUnknown asked for above.
        EXPECT_EQ(object->AddRef(), 3u);
        EXPECT_EQ(object->Release(), 2u);
        static_cast<IUnknown*>(identity)->Release();
        EXPECT_EQ(object->Release(), 0u);
        EXPECT_FALSE(module_in_use()) << "the last reference takes the object and its hold on the module";
    }
}

TEST(ComPtr, HoldsOneReferenceAndHandsItOn) {
    IUnknown* filter = new KivCredentialFilter();
    {
        ComPtr<IUnknown> held(filter);  // a reference of its own
        EXPECT_EQ(filter->AddRef(), 3u);
        filter->Release();
        ComPtr<IUnknown> copy = held;
        ComPtr<IUnknown> moved = std::move(copy);
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(moved.Get(), filter);
        held = held;  // assigned to itself: still one reference of its own
        moved.Reset();
        EXPECT_EQ(filter->AddRef(), 3u) << "creator's, held's, this one";
        filter->Release();
        IUnknown* detached = held.Detach();
        EXPECT_EQ(held, nullptr);
        ComPtr<IUnknown> adopted;
        adopted.Attach(detached);  // takes that reference over, adds none
        EXPECT_EQ(filter->AddRef(), 3u);
        filter->Release();
    }
    EXPECT_EQ(filter->Release(), 0u) << "every holder gave back exactly its own reference";
    EXPECT_FALSE(module_in_use());
}

}  // namespace

}  // namespace kiv::tile
