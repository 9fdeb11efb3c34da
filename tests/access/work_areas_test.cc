/*
 * Checks how the library finds the table of the current work area. Slot 0 of the area arrays
 * stands for the current area: it is filled from the selected area's slot when an entry needs a
 * table, and emptied when that area has none. Two tests go through a registered entry and its
 * frame, and the last calls requireOpenTable directly.
 */
#include "access/work_areas.h"

#include <gtest/gtest.h>

#include "access/library_data.h"
#include "access/entry_frame.h"
#include "host/host_contract.h"
#include "runtime/runtime.h"
#include "tables/open_table.h"

namespace korb {
namespace {

// An entry that works on the current area's table through the real frame and answers the
// handle it found in slot 0.
void currentHandleEntry() {
  static const uint8_t kDescriptor[] = {kArgsNeedOpenTable | kArgsFailReturnsZero | kArgsNoTableSilent};
  enterEntry();
  // Slot 0 is read only after the check has succeeded, as the check brings it up to date. On
  // failure the zero comes from the descriptor's flags and not from this line.
  if (checkArgs(kDescriptor, 0) == 0) returnInt(static_cast<int16_t>(areaHandles[0]));
  leaveEntry();
}

class WorkAreasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime().registerEntry("T_CURHANDLE", currentHandleEntry);
    place(1, first, 101);
    place(2, second, 202);
  }
  void TearDown() override {
    // Handle 0 makes place store a null pointer, so the table passed here is not used.
    for (int area : {1, 2}) place(area, first, 0);
    areaTables[0] = nullptr;
    areaHandles[0] = 0;
    runtime().selectArea(1);
  }
  static void place(int area, OpenTable& table, uint16_t handle) {
    areaTables[area] = handle == 0 ? nullptr : &table;
    areaHandles[area] = handle;
  }
  int64_t currentHandle() {
    std::optional<Value> result = runtime().call("T_CURHANDLE", {});
    // Gives -1 for a missing or non-numeric result, to keep it apart from the 0 of a failed check.
    return result && result->kind() == ValueKind::kNumeric ? result->integerValue() : -1;
  }
  OpenTable first;
  OpenTable second;
};

TEST_F(WorkAreasTest, EntryWorksOnTableOfCurrentArea) {
  runtime().selectArea(1);
  EXPECT_EQ(currentHandle(), 101);
  EXPECT_EQ(areaTables[0], &first);
  runtime().selectArea(2);
  EXPECT_EQ(currentHandle(), 202);
  EXPECT_EQ(areaTables[0], &second);
}

TEST_F(WorkAreasTest, AreaWithoutTableGives202AndEmptiesCurrentSlot) {
  runtime().selectArea(2);
  // Fills slot 0 first, so that finding it empty later shows it was cleared.
  ASSERT_EQ(currentHandle(), 202);
  place(2, second, 0);  // the table of area 2 is released
  EXPECT_EQ(currentHandle(), 0);
  EXPECT_EQ(status, 202);
  EXPECT_EQ(lastError, 202);
  EXPECT_EQ(areaTables[0], nullptr);
  EXPECT_EQ(areaHandles[0], 0);
}

TEST_F(WorkAreasTest, RequireOpenTableLeavesLastErrorWhenTableIsThere) {
  runtime().selectArea(1);
  // Both start at 7 to show the difference: success sets status to 0 but leaves the last error
  // alone, while failure writes 202 to both.
  status = 7;
  lastError = 7;
  EXPECT_TRUE(requireOpenTable());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lastError, 7);
  runtime().selectArea(3);
  EXPECT_FALSE(requireOpenTable());
  EXPECT_EQ(status, 202);
  EXPECT_EQ(lastError, 202);
}

}  // namespace
}  // namespace korb
