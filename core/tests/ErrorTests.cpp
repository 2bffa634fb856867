#include <gtest/gtest.h>
#include <core/Error.hpp>
TEST(ErrorTests, DefaultIsSuccess) { vexmoor::core::Error e; EXPECT_FALSE(e); }
