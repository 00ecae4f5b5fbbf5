#include <gtest/gtest.h>
TEST(TypeObjectBuilder, Placeholder) {}
