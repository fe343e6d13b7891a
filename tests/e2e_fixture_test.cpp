// The end-to-end fixture's own helpers: a helper that cannot do its work fails the test, so that
// no test goes on from a state it never reached.
#include "e2e_fixture.h"

#include <gtest/gtest-spi.h>

namespace e2e {
namespace {

// A directory opens as no file, and the full device takes no bytes, whoever runs the test.
void write_into_a_directory() { write_file(fs::temp_directory_path(), "x"); }
void write_onto_a_full_device() { write_file("/dev/full", "x"); }

TEST(E2eFixtureTest, WriteFileFailsTheTestWhereTheFileCannotBeOpened) {
  EXPECT_FATAL_FAILURE(write_into_a_directory(), "cannot open");
}

TEST(E2eFixtureTest, WriteFileFailsTheTestWhereTheBytesCannotBeWritten) {
  EXPECT_FATAL_FAILURE(write_onto_a_full_device(), "cannot write");
}

}  // namespace
}  // namespace e2e
