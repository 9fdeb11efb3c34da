#include "access/work_areas.h"

#include "access/library_data.h"
#include "access/library_codes.h"
#include "host/host_contract.h"

namespace korb {

OpenTable* areaTables[kAreaCount + 1] = {};
uint16_t areaHandles[kAreaCount + 1] = {};

bool selectCurrentArea() {
  int area = hostCurrentArea();
  if (area < 1 || area > kAreaCount) {
    // A host that reports no valid area has no table there; slot 0 then owns nothing.
    areaTables[0] = nullptr;
    areaHandles[0] = 0;
    return false;
  }
  areaTables[0] = areaTables[area];
  areaHandles[0] = areaHandles[area];
  return areaTables[0] != nullptr;
}

bool requireOpenTable() {
  if (selectCurrentArea()) {
    status = 0;
    return true;
  }
  setStatus(kErrorNoTable);
  return false;
}

}  // namespace korb
