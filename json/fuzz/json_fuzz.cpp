// Whatever the reader accepts, the writer must turn into a text that reads back to the
// same tree: writing the second reading gives the very same bytes as the first.
#include "json.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    kiv::Json first;
    try {
        first = kiv::Json::parse(input);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const std::string written = first.dump();
    std::string rewritten;
    try {
        rewritten = kiv::Json::parse(written).dump();
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "written text rejected: %s\n", error.what());
        std::abort();
    }
    if (rewritten != written) {
        std::fprintf(stderr, "round trip changed the text\nfirst:  %s\nsecond: %s\n", written.c_str(),
                     rewritten.c_str());
        std::abort();
    }
    return 0;
}
