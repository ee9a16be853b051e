// Base64 through the Windows crypto API: the configuration envelope and the password
// hashes use the standard alphabet with padding, on one line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kiv {

// Standard alphabet with padding, one line. False when the crypto API refuses.
bool base64_encode(const unsigned char* data, std::size_t size, std::string& out);
// False when the text is not base64 or decodes to nothing.
bool base64_decode(const std::string& text, std::vector<unsigned char>& out);

}  // namespace kiv
