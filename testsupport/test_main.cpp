// Runs every test inside a QCoreApplication so that coroutines, timers and Qt networking have an
// event loop; QCoro::waitFor() drives a task to its end from a test body.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
