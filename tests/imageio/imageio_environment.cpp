// Every test of this area runs with the I/O core started, as a program using the library does
// (the format modules and their codec hooks are installed by ImageIOInitialize).
#include <gtest/gtest.h>

#include "imageio/registry.h"

namespace {

class TImageIOEnvironment : public ::testing::Environment {
public:
  void SetUp() override { ImageIOInitialize(); }
  void TearDown() override { ImageIOFinalize(); }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TImageIOEnvironment);

}  // namespace
