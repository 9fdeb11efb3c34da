// The library's own error codes, beside the record manager's statuses
// (platform/record_manager_protocol.h): what `status` and `lastError` take when the library itself
// refuses. Set by every layer of the library; reported by errors/.
#pragma once

namespace korb {

constexpr int kErrorEndOfFile = 9;
constexpr int kErrorNoRecordManager = 20;
constexpr int kErrorRecordLength = 22;
constexpr int kErrorNoTable = 202;
constexpr int kErrorNameNotFound = 207;
constexpr int kErrorWrongKind = 249;
constexpr int kErrorNoSession = 803;

}  // namespace korb
