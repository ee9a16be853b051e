// The IUnknown every COM object of this module shares, and the smart pointer for the
// interfaces it holds. A class lists the interfaces it answers for (the first one also
// answers for IUnknown):
//     class KivCredentialFilter final
//         : public ComObject<Implements<ICredentialProviderFilter, IID_ICredentialProviderFilter>> { ... };
// It is born with one reference, the creator's, and counts as a live object of the module
// (DllCanUnloadNow) until its last reference goes.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstddef>
#include <utility>

#include "module_state.h"

namespace kiv::tile {

// One reference to an interface (or to one of this module's objects), released when the
// holder goes. The member names are those of WRL's ComPtr; WRL's own cannot hold a final class.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Adds a reference of its own.
    ComPtr(T* object) noexcept : object_(object) {
        if (object_ != nullptr) object_->AddRef();
    }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.object_) {}
    ComPtr(ComPtr&& other) noexcept : object_(other.Detach()) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    T* Get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    friend bool operator==(const ComPtr& held, std::nullptr_t) noexcept { return held.object_ == nullptr; }
    friend bool operator!=(const ComPtr& held, std::nullptr_t) noexcept { return held.object_ != nullptr; }

    // Takes over a reference the caller owns (a fresh object's first one).
    void Attach(T* object) noexcept {
        Reset();
        object_ = object;
    }
    // Hands the reference over to the caller.
    T* Detach() noexcept { return std::exchange(object_, nullptr); }
    void Reset() noexcept {
        if (T* object = Detach()) object->Release();
    }
    // For an out-parameter that hands over a reference; whatever was held goes first.
    T** ReleaseAndGetAddressOf() noexcept {
        Reset();
        return &object_;
    }

private:
    T* object_ = nullptr;
};

// One row of an object's interface table: the interface and its identifier.
template <class Interface, const IID& Id>
struct Implements {
    using type = Interface;
    static const IID& iid() { return Id; }
};

template <class First, class... Rest>
class ComObject : public First::type, public Rest::type... {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_INVALIDARG;
        *ppv = nullptr;
        IUnknown* found = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, First::iid())) {
            found = static_cast<typename First::type*>(this);
        } else {
            // The first row whose identifier matches, in table order.
            (void)((IsEqualIID(riid, Rest::iid()) && (found = static_cast<typename Rest::type*>(this), true)) || ...);
        }
        if (found == nullptr) return E_NOINTERFACE;
        found->AddRef();
        *ppv = found;
        return S_OK;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&ref_count_)); }
    IFACEMETHODIMP_(ULONG) Release() override {
        const LONG count = ::InterlockedDecrement(&ref_count_);
        if (count == 0) delete this;
        return static_cast<ULONG>(count);
    }

protected:
    ComObject() { module_object_added(); }
    virtual ~ComObject() { module_object_removed(); }

private:
    LONG ref_count_ = 1;
};

}  // namespace kiv::tile
