// One small RAII family for the Win32 handles and allocations used across KivRdp,
// so that every path (including early returns and exceptions) releases what it took.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <winsvc.h>

#include <utility>

namespace kiv {

// A move-only owner of a value released by Traits::close. Traits::invalid() is the
// "nothing owned" value; some APIs use NULL, others INVALID_HANDLE_VALUE.
template <typename Traits>
class UniqueResource {
public:
    using value_type = typename Traits::value_type;

    UniqueResource() noexcept : value_(Traits::invalid()) {}
    explicit UniqueResource(value_type value) noexcept : value_(value) {}
    ~UniqueResource() { reset(); }

    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    value_type get() const noexcept { return value_; }
    bool valid() const noexcept { return value_ != Traits::invalid(); }
    explicit operator bool() const noexcept { return valid(); }

    value_type release() noexcept { return std::exchange(value_, Traits::invalid()); }
    void reset(value_type value = Traits::invalid()) noexcept {
        value_type old = std::exchange(value_, value);
        if (old != Traits::invalid()) Traits::close(old);
    }
    // For out-parameters of APIs that create the resource: releases what is held first.
    value_type* put() noexcept {
        reset();
        return &value_;
    }

private:
    value_type value_;
};

namespace handle_traits {
struct Handle {  // events, threads, processes, pipes opened with NULL as failure
    using value_type = HANDLE;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type h) noexcept { ::CloseHandle(h); }
};
struct File {  // CreateFileW / CreateNamedPipeW: INVALID_HANDLE_VALUE on failure
    using value_type = HANDLE;
    static value_type invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(value_type h) noexcept { ::CloseHandle(h); }
};
struct Find {  // FindFirstFileW: INVALID_HANDLE_VALUE on failure, ended by FindClose
    using value_type = HANDLE;
    static value_type invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(value_type h) noexcept { ::FindClose(h); }
};
struct RegKey {
    using value_type = HKEY;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type h) noexcept { ::RegCloseKey(h); }
};
struct ScHandle {
    using value_type = SC_HANDLE;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type h) noexcept { ::CloseServiceHandle(h); }
};
struct CoTaskMem {
    using value_type = void*;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type p) noexcept { ::CoTaskMemFree(p); }
};
struct LocalMem {
    using value_type = HLOCAL;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type h) noexcept { ::LocalFree(h); }
};
}  // namespace handle_traits

using UniqueHandle = UniqueResource<handle_traits::Handle>;
using UniqueFile = UniqueResource<handle_traits::File>;
using UniqueFind = UniqueResource<handle_traits::Find>;
using UniqueRegKey = UniqueResource<handle_traits::RegKey>;
using UniqueLocal = UniqueResource<handle_traits::LocalMem>;
using UniqueServiceHandle = UniqueResource<handle_traits::ScHandle>;
using UniqueCoTaskMem = UniqueResource<handle_traits::CoTaskMem>;

// A LocalAlloc'ed block seen as T* (security descriptors, DPAPI output, FormatMessage text).
template <typename T>
T* local_as(const UniqueLocal& mem) noexcept {
    return static_cast<T*>(mem.get());
}

}  // namespace kiv
