#include "records/record_io.h"

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "access/request_layer.h"
#include "access/work_areas.h"
#include "errors/error_reporting.h"
#include "access/entry_frame.h"
#include "host/host_contract.h"
#include "platform/byte_order.h"
#include "records/field_values.h"
#include "tables/movement_core.h"
#include "tables/field_layout.h"

namespace korb {

namespace {

constexpr uint8_t kWriteArgs[] = {kArgsNeedOpenTable, kArgLogical};
constexpr uint8_t kDeleteArgs[] = {kArgsNeedOpenTable};

// Sends the record buffer to the record manager with Insert or Update: the bytes after the length
// word, as many as the length word says. Afterwards the length word is the fixed part's length
// until the next read fills the buffer again.
bool writeRecord(uint16_t operation) {
  OpenTable& table = *currentTable();
  refreshBlock(table.recordBuffer);
  uint8_t* bytes = blockBytes(table.recordBuffer, table.recordLength + 4u);
  if (bytes == nullptr) {
    // The block could not be had: the memory layer has raised host error 11 for it, and the
    // request fails with that code instead of sending bytes it cannot read.
    floatBlock(table.recordBuffer);
    setStatus(kHostErrorMemory);
    return false;
  }
  // The buffer holds at most recordLength + 2 record bytes; a larger word is never sent.
  uint16_t dataLength = readWord(bytes);
  if (dataLength > table.recordLength + 2) dataLength = static_cast<uint16_t>(table.recordLength + 2);

  lockControlBlock(table.handle);
  prepareRequest(table.handle);
  setRequest(operation, table.recordBuffer + 2, dataLength);
  parameterBlock()[kPbKeyNumber] = 0;
  callRecordManager();
  unlockControlBlock(table.handle);

  writeWord(bytes, table.fixedLength);
  floatBlock(table.recordBuffer);
  return status <= 0;
}

// The work of N_XUPDATE and N_XINSERT after their argument check: the request, then, unless the
// caller asked otherwise, the reread that shows the record as the file now holds it.
void writeAndReread(bool (*request)()) {
  if (request() && !paramFlag(1)) moveRecord(kMoveReread, 0);
  finishEntry();
}

}  // namespace

bool requestUpdate() {
  if (currentTable()->eof) {
    setStatus(kErrorEndOfFile);
    return false;
  }
  return writeRecord(kOpUpdate);
}

bool requestInsert() { return writeRecord(kOpInsert); }

bool requestDelete() {
  OpenTable& table = *currentTable();
  if (table.eof) {
    setStatus(kErrorEndOfFile);
    return false;
  }
  lockControlBlock(table.handle);
  prepareRequest(table.handle);
  setRequest(kOpDelete, 0, 0);
  callRecordManager();
  unlockControlBlock(table.handle);
  return status <= 0;
}

namespace {

// Argument k as a field selector of the current table, the record buffer floated first when
// the selector is a name no field has: its report runs the host's error handler, which may move
// the buffer or release the table.
const FieldDescriptor* selectField(int argument, RecordBufferLock& record) {
  bool found = false;
  const FieldDescriptor* field = resolveKnownSelector(argument, &found);
  if (found) return field;
  record.release();
  return resolveFieldSelector(argument);
}

}  // namespace

// The record buffer is locked once for all the fields of the call and floated before the entry
// returns; values are delivered while it is locked, since a fetched text is read from it.
void N_XFETCH() {
  enterEntry();
  if (!requireOpenTable()) {
    raiseHostError(kHostErrorNoTable, nullptr);
    leaveEntry();
    return;
  }
  transferValue.kind = kKindNone;
  RecordBufferLock record;
  const int count = paramCount();
  for (int i = 1; i <= count; i += 2) {
    clearTransferValue();
    const FieldDescriptor* field = selectField(i, record);
    // A host error handler run by the name lookup's report may have released the table.
    OpenTable* table = currentTable();
    if (field == nullptr || table == nullptr) continue;
    fetchField(*table, *field, record);
    if (i + 1 <= count && (paramType(i + 1) & kHostByReference)) deliverValue(i + 1);
  }
  deliverValue(0);
  record.release();
  leaveEntry();
}

void N_XREPLACE() {
  enterEntry();
  bool stored = false;
  if (requireOpenTable()) {
    RecordBufferLock record;
    const int count = paramCount();
    for (int i = 1; i + 1 <= count; i += 2) {
      const FieldDescriptor* field = selectField(i, record);
      OpenTable* table = currentTable();
      if (field == nullptr || table == nullptr) continue;
      takeArgument(i + 1);
      stored = transferValue.kind != kKindNone;
      if (stored) storeField(*table, *field, record);
    }
  }
  returnLogical(stored);
  leaveEntry();
}

void N_XUPDATE() {
  enterEntry();
  if (checkArgs(kWriteArgs, 1) == 0) writeAndReread(requestUpdate);
  leaveEntry();
}

void N_XINSERT() {
  enterEntry();
  if (checkArgs(kWriteArgs, 1) == 0) writeAndReread(requestInsert);
  leaveEntry();
}

void N_XDELETE() {
  enterEntry();
  if (checkArgs(kDeleteArgs, 0) != 0) {
    leaveEntry();
    return;
  }
  if (requestDelete()) {
    // Stand on the record that followed the deleted one; after the last record, at end of file
    // behind the new last record; after the only record, at both ends at once.
    moveRecord(kMoveNext, 0);
    if (status != kStatusSuccess) {
      setStatus(kStatusSuccess);
      moveRecord(kMoveLast, 0);
      if (status == kStatusSuccess) moveRecord(kMoveNext, 0);
    }
  }
  finishEntry();
  leaveEntry();
}

void registerRecordEntries() {
  HostRuntime& runtime = host();
  runtime.registerEntry("N_XFETCH", N_XFETCH);
  runtime.registerEntry("N_XREPLACE", N_XREPLACE);
  runtime.registerEntry("N_XUPDATE", N_XUPDATE);
  runtime.registerEntry("N_XINSERT", N_XINSERT);
  runtime.registerEntry("N_XDELETE", N_XDELETE);
}

}  // namespace korb
