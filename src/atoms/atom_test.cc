#include "atoms/atom.h"

#include "gtest/gtest.h"

TEST(AtomTest, Builds) {}
