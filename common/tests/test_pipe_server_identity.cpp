// Which pipe servers a client trusts: the logon tile only the service running as LocalSystem,
// other clients an administrator's process as well; never a pipe someone else owns.
#include <gtest/gtest.h>

#include "kiv/pipe_client.h"

namespace kiv {
namespace {

TEST(PipeServerIdentity, TheTileTrustsOnlyLocalSystemOnWindows) {
    struct Case {
        const char* what;
        PipeServerIdentity identity;
        bool any_client;  // require_local_system false
        bool tile;        // require_local_system true, on Windows
        bool tile_wine;   // require_local_system true, under Wine
    };
    const Case cases[] = {
        {"the service", {true, true, false}, true, true, true},
        {"an administrator's process", {true, false, true}, true, false, true},
        {"a standard user's process", {true, false, false}, false, false, false},
        {"a pipe owned by someone else, served by LocalSystem", {false, true, true}, false, false, false},
        {"a pipe owned by someone else", {false, false, false}, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pipe_server_acceptable(c.identity, false, false), c.any_client) << c.what;
        EXPECT_EQ(pipe_server_acceptable(c.identity, true, false), c.tile) << c.what;
        EXPECT_EQ(pipe_server_acceptable(c.identity, true, true), c.tile_wine) << c.what;
    }
}

}  // namespace
}  // namespace kiv
