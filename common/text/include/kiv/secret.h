// Handling of secrets in memory: codes, keys and the texts that carry them are compared
// without revealing where they differ, and overwritten before their memory goes back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Every byte pair is looked at, so the time taken says nothing about where a guess went
// wrong (only whether the lengths differ).
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;
bool equal_constant_time(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) noexcept;

// Overwrites the bytes with zeros in a way the compiler may not leave out. The size is kept.
void wipe(void* data, std::size_t size) noexcept;
void wipe(std::string& text) noexcept;
void wipe(std::wstring& text) noexcept;
void wipe(std::vector<unsigned char>& bytes) noexcept;

// Overwrites the characters with zeros, then empties the string: a password or code that
// is done with.
void clear_secret(std::string& text) noexcept;
void clear_secret(std::wstring& text) noexcept;

// Key material, salts and random bytes: overwritten when the owner goes. Not copyable, so
// no unwiped copy is left behind; reserve the final size before filling it, since a
// reallocation would leave the old block unwiped.
class WipedBytes {
public:
    explicit WipedBytes(std::size_t size = 0) : bytes_(size, 0) {}
    ~WipedBytes() { wipe(bytes_); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    std::vector<unsigned char>& bytes() noexcept { return bytes_; }
    const std::vector<unsigned char>& bytes() const noexcept { return bytes_; }
    unsigned char* data() noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

}  // namespace kiv
