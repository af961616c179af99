#include <gtest/gtest.h>
TEST(LhaPlaceholder, Builds) {}
