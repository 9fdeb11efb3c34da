// The field calls for each of the eighteen types (whole N_XFETCH and N_XREPLACE calls by name,
// against a call by name of an entry that does nothing), the conversion alone (against a memcpy
// of the field's bytes), and the cost of one entry against a record manager that answers at once
// (against a plain function call). Every loop is counted for bench/callgrind.sh as well.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "bench_world.h"
#include "records/locks_transactions.h"
#include "access/work_areas.h"
#include "engine/record_manager.h"
#include "platform/byte_order.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"
#include "records/field_values.h"
#include "records/navigation.h"
#include "runtime/runtime.h"

namespace korb::bench {
namespace {

struct FieldType {
  const char* name;  // as the table shows it
  const char* code;  // the layout's two characters
  int width;
  int decimals;
  bool variable;     // NOTE and LVAR: the variable part of the record
  bool converted;    // false: a fetch gives no value (UNSIGNED BINARY, BIT)
  Value value;       // what N_XREPLACE stores
};

const std::vector<FieldType>& fieldTypes() {
  static const std::vector<FieldType> types = {
      {"STRING", "C ", 30, 0, false, true, Value::character("HELLO WORLD")},
      {"INTEGER", "NI", 4, 0, false, true, Value::integer(123456)},
      {"FLOAT", "NF", 8, 2, false, true, Value::number(1234.5, 2)},
      {"DATE", "D ", 4, 0, false, true, Value::date(2451545)},
      {"TIME", "CT", 4, 0, false, true, Value::character("12:34:56")},
      {"DECIMAL", "NP", 8, 2, false, true, Value::number(12345.67, 2)},
      {"MONEY", "N$", 8, 2, false, true, Value::number(12345.67, 2)},
      {"LOGICAL", "L ", 1, 0, false, true, Value::logical(true)},
      {"NUMERIC", "N ", 10, 2, false, true, Value::number(1234.5, 2)},
      {"BFLOAT", "NB", 8, 2, false, true, Value::number(1234.5, 2)},
      {"LSTRING", "CL", 31, 0, false, true, Value::character("HELLO WORLD")},
      {"ZSTRING", "CZ", 31, 0, false, true, Value::character("HELLO WORLD")},
      {"NOTE", "M ", 100, 0, true, true, Value::character("A NOTE OF SOME FORTY CHARACTERS LONG")},
      {"LVAR", "ML", 104, 0, true, true, Value::character("A NOTE OF SOME FORTY CHARACTERS LONG")},
      {"UNSIGNED BINARY", "U ", 4, 0, false, false, Value::integer(7)},
      {"AUTOINCREMENT", "N+", 4, 0, false, true, Value::integer(42)},
      {"BIT", "LB", 1, 0, false, false, Value::logical(true)},
      {"NUMERICSTS", "NC", 10, 2, false, true, Value::number(-1234.5, 2)},
  };
  return types;
}

constexpr int kIdWidth = 10;

// ID (C 10) and VALUE of the type: the fixed part is ID alone for NOTE and LVAR.
std::string layoutFor(const FieldType& type) {
  char entry[2][40];
  std::snprintf(entry[0], sizeof entry[0], "%-20s%-2s%5d.%-3d;", "ID", "C ", kIdWidth, 0);
  std::snprintf(entry[1], sizeof entry[1], "%-20s%.2s%5d.%-3d;", "VALUE", type.code, type.width,
                type.decimals);
  return std::string(entry[0]) + entry[1];
}

std::string fileFor(size_t index) {
  char name[16];
  std::snprintf(name, sizeof name, "T%02zu.DAT", index);
  return name;
}

// Opens the type's file in area 1 on one record holding the type's value; the file is made
// once per run.
bool openTypeFile(benchmark::State& state, size_t index) {
  startSession();
  const FieldType& type = fieldTypes()[index];
  static std::set<size_t> made;
  if (made.insert(index).second) {
    const int fixed = type.variable ? kIdWidth : kIdWidth + type.width;
    createEmptyFile(fileFor(index), fixed, "", type.variable);
  }
  if (!useFile(1, fileFor(index), layoutFor(type).c_str(), 0)) {
    state.SkipWithError(("N_XUSE failed with " + std::to_string(lastError())).c_str());
    return false;
  }
  if (call("N_XLASTREC").integerValue() == 0) {
    call("N_XREPLACE", {Value::character("ID"), Value::character("1")});
    call("N_XREPLACE", {Value::character("VALUE"), type.value});
    if (!isTrue(call("N_XINSERT"))) {
      state.SkipWithError(("N_XINSERT failed with " + std::to_string(lastError())).c_str());
      return false;
    }
  }
  call("N_XGOTOTOP");
  return true;
}

// Whether a fetched value reads back as the value stored (texts without their padding).
bool sameValue(const Value& stored, const Value& fetched) {
  if (stored.kind() != fetched.kind()) return false;
  auto trimmed = [](std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
  };
  switch (stored.kind()) {
    case ValueKind::kCharacter: return trimmed(stored.text()) == trimmed(fetched.text());
    case ValueKind::kNumeric: return std::fabs(stored.numberValue() - fetched.numberValue()) < 0.005;
    case ValueKind::kDate: return stored.dayNumber() == fetched.dayNumber();
    case ValueKind::kLogical: return stored.logicalValue() == fetched.logicalValue();
    default: return false;
  }
}

void fetchField(benchmark::State& state, size_t index, const std::string& name) {
  if (!openTypeFile(state, index)) return;
  Value fetched;
  CountedLoop counted(name);
  for (auto _ : state) fetched = call("N_XFETCH", {Value::character("VALUE")});
  counted.end(state.iterations());
  const FieldType& type = fieldTypes()[index];
  const bool produced = fetched.kind() != ValueKind::kNil;
  if (produced != type.converted || (produced && !sameValue(type.value, fetched))) {
    state.SkipWithError("the fetched value is not the one stored");
  }
  if (lastError() != 0) state.SkipWithError("N_XFETCH reported an error");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  closeArea(1);
}

void replaceField(benchmark::State& state, size_t index, const std::string& name) {
  if (!openTypeFile(state, index)) return;
  const Value& value = fieldTypes()[index].value;
  uint64_t failed = 0;
  CountedLoop counted(name);
  for (auto _ : state) {
    failed += !isTrue(call("N_XREPLACE", {Value::character("VALUE"), value}));
  }
  counted.end(state.iterations());
  if (failed != 0 || lastError() != 0) state.SkipWithError("N_XREPLACE failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  closeArea(1);
}

// The conversion alone, without the entry around it: fetchField of the VALUE field of the open
// table, as N_XFETCH runs it once the selector is resolved.
void fetchConversion(benchmark::State& state, size_t index, const std::string& name) {
  if (!openTypeFile(state, index)) return;
  OpenTable* table = areaTables[1];
  const FieldDescriptor& field = table->fields[1];
  uint16_t kind = kKindNone;
  CountedLoop counted(name);
  for (auto _ : state) {
    clearTransferValue();
    fetchField(*table, field);
    kind = transferValue.kind;
    benchmark::DoNotOptimize(transferValue);
  }
  counted.end(state.iterations());
  if ((kind != kKindNone) != fieldTypes()[index].converted) {
    state.SkipWithError("unexpected fetch result");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  closeArea(1);
}

// The transfer value that taking `value` as an argument gives.
void loadTransferValue(const Value& value) {
  clearTransferValue();
  switch (value.kind()) {
    case ValueKind::kCharacter:
      transferValue.kind = kKindCharacter;
      transferValue.text = value.text().data();
      transferValue.length = static_cast<uint16_t>(value.text().size());
      break;
    case ValueKind::kNumeric:
      transferValue.kind = kKindDouble;
      transferValue.number = value.numberValue();
      break;
    case ValueKind::kDate:
      transferValue.kind = kKindDate;
      transferValue.integer = static_cast<int32_t>(value.integerValue());
      break;
    case ValueKind::kLogical:
      transferValue.kind = kKindLogical;
      transferValue.logical = value.logicalValue();
      break;
    default:
      break;
  }
}

void storeConversion(benchmark::State& state, size_t index, const std::string& name) {
  if (!openTypeFile(state, index)) return;
  OpenTable* table = areaTables[1];
  const FieldDescriptor& field = table->fields[1];
  const Value& value = fieldTypes()[index].value;
  CountedLoop counted(name);
  for (auto _ : state) {
    loadTransferValue(value);
    storeField(*table, field);
  }
  counted.end(state.iterations());
  if (lastError() != 0) state.SkipWithError("storeField reported an error");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  closeArea(1);
}

// The peer: the field's bytes copied out of a record buffer.
void copyFieldBytes(benchmark::State& state, size_t index, const std::string& name) {
  const int width = fieldTypes()[index].width;
  std::vector<uint8_t> record(static_cast<size_t>(2 + kIdWidth + width), 'x');
  std::vector<uint8_t> field(static_cast<size_t>(width));
  CountedLoop counted(name);
  for (auto _ : state) {
    benchmark::DoNotOptimize(record.data());
    std::memcpy(field.data(), record.data() + 2 + kIdWidth, static_cast<size_t>(width));
    benchmark::ClobberMemory();
  }
  counted.end(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A record manager that answers every request at once with status 0 and touches nothing else.
void answerAtOnce(Registers& registers) {
  std::span<uint8_t> block = resolve(makeFarAddress(registers.ds, registers.dx), 28);
  if (block.empty()) return;
  std::span<uint8_t> status = resolve(readLong(block.data() + 22), 2);
  if (!status.empty()) writeWord(status.data(), 0);
}

// Runs `entry` with the instant record manager installed at INT 7Bh in place of the real one.
// A logical false result counts as a failure when `mustSucceed`.
void entryAgainstInstantEngine(benchmark::State& state, const char* entry, bool mustSucceed,
                               const std::string& name) {
  if (!openTypeFile(state, 0)) return;
  RecordManager* station = installRecordManager(nullptr);
  setVector(kRecordManagerVector, makeFarAddress(0xF000, 0x0033), answerAtOnce);
  uint64_t failed = 0;
  CountedLoop counted(name);
  for (auto _ : state) {
    const Value result = call(entry);
    failed += mustSucceed && !isTrue(result);
  }
  counted.end(state.iterations());
  installRecordManager(station);
  if (failed != 0) state.SkipWithError("the entry failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  closeArea(1);
}

// The library's part of an entry alone: its function called without the host's call by name
// (no frame: it sees no arguments and its result goes nowhere).
void libraryPartAgainstInstantEngine(benchmark::State& state, void (*entry)(),
                                     const std::string& name) {
  if (!openTypeFile(state, 0)) return;
  RecordManager* station = installRecordManager(nullptr);
  setVector(kRecordManagerVector, makeFarAddress(0xF000, 0x0033), answerAtOnce);
  CountedLoop counted(name);
  for (auto _ : state) entry();
  counted.end(state.iterations());
  installRecordManager(station);
  if (lastError() != 0) state.SkipWithError("the entry failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  closeArea(1);
}

[[gnu::noinline]] int plainFunction(int argument) {
  benchmark::DoNotOptimize(argument);
  return argument + 1;
}

void plainCall(benchmark::State& state) {
  int value = 0;
  CountedLoop counted("entry/plain_call");
  for (auto _ : state) {
    value = plainFunction(value);
    benchmark::DoNotOptimize(value);
  }
  counted.end(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// An entry that does nothing: called by name as N_XFETCH is (with a field name for argument),
// it is what the host's call by name costs the field calls.
constexpr char kEmptyEntry[] = "BENCH_NOTHING";
constexpr char kEmptyEntryRun[] = "calls/empty_entry_by_name";
void doNothing() {}

void emptyEntryByName(benchmark::State& state) {
  startSession();
  runtime().registerEntry(kEmptyEntry, doNothing);
  Value result;
  CountedLoop counted(kEmptyEntryRun);
  for (auto _ : state) result = call(kEmptyEntry, {Value::character("VALUE")});
  counted.end(state.iterations());
  if (!result.isNil()) state.SkipWithError("the empty entry gave a result");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void registerAll() {
  measured(benchmark::RegisterBenchmark(kEmptyEntryRun, emptyEntryByName), 0.2);
  for (size_t i = 0; i < fieldTypes().size(); ++i) {
    const std::string type = fieldTypes()[i].name;
    const std::string base = "fields/" + std::to_string(i) + "_" + fieldTypes()[i].code;
    using Way = void (*)(benchmark::State&, size_t, const std::string&);
    const std::pair<const char*, Way> ways[] = {
        {"N_XFETCH", fetchField},         {"N_XREPLACE", replaceField},
        {"fetchField", fetchConversion},  {"storeField", storeConversion},
        {"memcpy", copyFieldBytes},
    };
    for (const auto& [way, run] : ways) {
      const std::string name = base + "/" + way;
      measured(benchmark::RegisterBenchmark(name.c_str(), [i, run = run, name](benchmark::State& s) {
                 run(s, i, name);
               }),
               0.2);
    }
    for (const char* entry : {"N_XFETCH", "N_XREPLACE"}) {
      addComparison({"field calls", type + ": " + entry + " / empty entry by name",
                     base + "/" + entry, kEmptyEntryRun, Check::kOursAtMostNs, 200, "<= 200 ns"});
    }
    addComparison({"field conversion", type + ": fetchField / memcpy", base + "/fetchField",
                   base + "/memcpy", Check::kOursAtMostNs, 200, "<= 200 ns"});
    addComparison({"field conversion", type + ": storeField / memcpy", base + "/storeField",
                   base + "/memcpy", Check::kOursAtMostNs, 200, "<= 200 ns"});
  }
  for (const char* entry : {"N_XTRANON", "N_XSKIP", "N_XEOF"}) {
    const std::string name = std::string("entry/") + entry;
    const bool request = std::strcmp(entry, "N_XEOF") != 0;
    measured(benchmark::RegisterBenchmark(name.c_str(), [entry, request, name](benchmark::State& s) {
               entryAgainstInstantEngine(s, entry, request, name);
             }),
             0);
    addComparison({"entry overhead",
                   std::string(entry) + (request ? " (one request)" : " (no request)") +
                       " / plain call",
                   name, "entry/plain_call", Check::kOursAtMostNs, 150, "<= 150 ns"});
  }
  struct LibraryPart {
    const char* name;
    void (*entry)();
    bool target;  // judged against 150 ns; the others are reported beside it
  };
  for (const LibraryPart& part :
       {LibraryPart{"N_XTRANON", N_XTRANON, false}, LibraryPart{"N_XSKIP", N_XSKIP, true},
        LibraryPart{"N_XEOF", N_XEOF, false}}) {
    const std::string name = std::string("entry/") + part.name + "/library_part";
    measured(benchmark::RegisterBenchmark(name.c_str(), [part, name](benchmark::State& s) {
               libraryPartAgainstInstantEngine(s, part.entry, name);
             }),
             0);
    addComparison({"entry overhead",
                   std::string(part.name) + ", the library's part alone / plain call", name,
                   "entry/plain_call", part.target ? Check::kOursAtMostNs : Check::kReportOnly,
                   150, part.target ? "<= 150 ns" : "(150 ns)"});
  }
  addComparison({"entry overhead", "an empty entry by name / plain call", kEmptyEntryRun,
                 "entry/plain_call", Check::kReportOnly, 0, "-"});
  measured(benchmark::RegisterBenchmark("entry/plain_call", plainCall), 0);
}

}  // namespace
}  // namespace korb::bench

int main(int argc, char** argv) {
  korb::bench::registerAll();
  return korb::bench::benchMain(argc, argv);
}
