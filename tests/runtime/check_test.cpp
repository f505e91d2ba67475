// A release build defines NDEBUG; the project's checks must still stop the
// program and name the failed condition.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "runtime/check.h"

#include <gtest/gtest.h>

#include "runtime/log.h"
#include "runtime/sha1.h"

namespace {

TEST(CheckDeathTest, StaysActiveUnderNdebug)
{
    int answer = 41;
    EXPECT_DEATH(RT_CHECK(answer == 42), "Assertion `answer == 42' failed");
}

TEST(CheckDeathTest, NullObjectsStopTheRuntime)
{
    EXPECT_DEATH(log_init(nullptr), "log != nullptr");
    EXPECT_DEATH(sha1_init(nullptr), "ctx != nullptr");
}

} // namespace
