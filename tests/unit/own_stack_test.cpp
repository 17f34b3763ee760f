// Deep work on a thread of its own: the stack it gets is large enough for recursion far beyond a
// thread's usual one, and a thread that cannot start is a reported failure, never work done on
// the caller's stack.

#include "template/own_stack.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Takes about 1 KiB of stack per level, which the optimizer cannot fold away.
size_t descend(size_t levels) {
    std::array<volatile unsigned char, 1024> room{};
    room[levels % room.size()] = static_cast<unsigned char>(levels);
    if (levels == 0) return room[0];
    return descend(levels - 1) + room[levels % room.size()] - static_cast<unsigned char>(levels);
}

TEST(OwnStack, DeepWorkFitsTheStackItGets) {
    // 64 MiB of frames: eight times a main thread's usual 8 MiB, a quarter of the smallest stack
    // deep work gets.
    constexpr size_t kLevels = size_t{64} * 1024;
    static_assert(kLevels * 1024 * 4 <= tmpl::kDeepStackBytes);
    size_t result = 1;
    bool ran = false;
    tmpl::Status s = tmpl::runDeepWork("deep work", [&] {
        result = descend(kLevels);
        ran = true;
    });
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_TRUE(ran);
    EXPECT_EQ(result, 0u);
}

TEST(OwnStack, ThreadThatCannotStartIsAFailureAndTheWorkDoesNotRun) {
    // No thread can have a stack as large as the address space.
    constexpr size_t kImpossible = SIZE_MAX;
    bool ran = false;
    const int rc = tmpl::runOnOwnStack([&] { ran = true; }, kImpossible);
    ASSERT_NE(rc, 0);
    EXPECT_FALSE(ran);

    for (std::string_view what : {"layout analysis", "template compilation"}) {
        SCOPED_TRACE(what);
        tmpl::Status s = tmpl::runDeepWork(
            what, [&] { ran = true; }, kImpossible);
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(s.message(), "cannot start the " + std::string(what) + ": " + std::strerror(rc));
        EXPECT_FALSE(ran) << "the work ran on the caller's stack";
    }
}

}  // namespace
