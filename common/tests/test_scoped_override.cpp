// The one seam pattern: a value put into a slot for a scope comes back out when the scope
// ends, also when scopes nest, and whatever else the slot held is not lost.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kiv/scoped_override.h"

namespace {

TEST(ScopedOverride, NestedScopesGiveBackWhatEachReplaced) {
    std::string slot = "windows";
    {
        kiv::ScopedOverride<std::string> outer(slot, "first fake");
        EXPECT_EQ(slot, "first fake");
        {
            kiv::ScopedOverride<std::string> inner(slot, "second fake");
            EXPECT_EQ(slot, "second fake");
        }
        EXPECT_EQ(slot, "first fake");
    }
    EXPECT_EQ(slot, "windows");
}

TEST(ScopedOverride, ReplacesFunctionsAndSharedValuesUnderTheirLock) {
    std::mutex lock;
    std::function<int()> query = [] { return 1; };
    auto held = std::make_shared<const int>(7);
    std::shared_ptr<const int> slot = held;
    {
        kiv::ScopedOverride<std::function<int()>> fake(
            query, [] { return 2; }, &lock);
        kiv::ScopedOverride<std::shared_ptr<const int>> other(slot, std::make_shared<const int>(8), &lock);
        EXPECT_EQ(query(), 2);
        EXPECT_EQ(*slot, 8);
        EXPECT_EQ(held.use_count(), 2) << "the replaced value is kept, not dropped";
        EXPECT_TRUE(lock.try_lock()) << "the lock is held only while swapping";
        lock.unlock();
    }
    EXPECT_EQ(query(), 1);
    EXPECT_EQ(slot, held);
}

}  // namespace
