#pragma once
// Fatal checks inside a coroutine test body, where gtest's ASSERT_* (a plain return) cannot go.

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                     \
  do {                                           \
    bool co_assert_ok_ = static_cast<bool>(cond); \
    EXPECT_TRUE(co_assert_ok_) << #cond;         \
    if (!co_assert_ok_) co_return;               \
  } while (0)
#define CO_ASSERT_EQ(a, b)      \
  do {                          \
    EXPECT_EQ(a, b);            \
    if (!((a) == (b))) co_return; \
  } while (0)
