// Sets the network lab up once for the test process, before any test (and
// any thread) runs, and takes it down at the end.
#include <gtest/gtest.h>

#include "net_lab.hpp"

namespace {

class LabEnvironment : public ::testing::Environment {
public:
    void SetUp() override { quill::testing::NetLab::get().start(); }
    void TearDown() override { quill::testing::NetLab::get().stop(); }
};

[[maybe_unused]] auto* const lab_environment = ::testing::AddGlobalTestEnvironment(new LabEnvironment);

}  // namespace
