/*
 * Checks that a Fiber hands control back to its caller at each suspend() and goes on from there at
 * resume(). start() runs the routine at once, up to its first suspend() or its end, so the
 * expectations between the calls see exactly the steps done so far. A Fiber whose routine has
 * returned can be started again.
 */
#include "engine/fiber.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korb::test {
namespace {

TEST(FiberTest, SuspendsAndResumesWhereItLeftOff) {
  Fiber fiber;
  std::vector<std::string> steps;
  fiber.start([&] {
    std::string local = "kept";  // lives on the fiber's stack across suspensions
    steps.push_back("one");
    fiber.suspend();
    steps.push_back("two " + local);
    fiber.suspend();
    steps.push_back("three");
  });
  EXPECT_TRUE(fiber.running());
  // The routine is unfinished but suspended: inside() tells who is executing now, not whether work
  // is left.
  EXPECT_FALSE(fiber.inside());
  EXPECT_EQ(steps, std::vector<std::string>{"one"});
  fiber.resume();
  EXPECT_EQ(steps.back(), "two kept");
  fiber.resume();
  EXPECT_FALSE(fiber.running());
  EXPECT_EQ(steps.size(), 3u);
}

TEST(FiberTest, RunsOneRoutineAfterAnotherAndKnowsWhereItRuns) {
  Fiber fiber;
  int total = 0;
  for (int round = 1; round <= 3; ++round) {
    bool inside = false;
    fiber.start([&] {
      inside = fiber.inside();
      // Deep enough to use a good part of the stack the fiber was given.
      std::vector<int> values(1000, round);
      fiber.suspend();
      for (int value : values) total += value;
    });
    EXPECT_TRUE(inside);
    EXPECT_TRUE(fiber.running());
    fiber.resume();
    EXPECT_FALSE(fiber.running());
  }
  // Each round adds its 1000 values only after the resume, so 6000 shows that they survived the
  // suspension.
  EXPECT_EQ(total, 1000 * (1 + 2 + 3));
}

TEST(FiberTest, ARoutineThatNeverSuspendsFinishesInStart) {
  Fiber fiber;
  bool ran = false;
  fiber.start([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fiber.running());
}

}  // namespace
}  // namespace korb::test
