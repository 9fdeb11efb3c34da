#include "tools/nxsh_shell.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/loaded_record_manager.h"
#include "host/host_contract.h"
#include "library/library.h"
#include "platform/dos_services.h"
#include "runtime/runtime.h"
#include "tools/nxsh_display.h"
#include "tools/nxsh_language.h"

namespace korb::nxsh {

namespace {

// The host's general code of an argument error; nxsh raises it for operands and arguments of the
// wrong kind.
constexpr uint16_t kArgumentError = 1;

// Deepest nesting of arrays a value may have, as deep as a line may nest its expressions: values
// are shown and released by recursion, so a script building ever deeper arrays line by line
// must not exhaust the stack.
constexpr int kMaxArrayNesting = 500;

constexpr int kFirstArea = 1;

// What standard output is, set once by the Shell: on a terminal writeLine escapes control bytes
// and the library's writes to standard output come through writeLibraryOutputToTerminal.
OutputKind outputKind = OutputKind::kExact;

Value plain(const Value& value) {
  return value.kind() == ValueKind::kReference ? value.dereference() : value;
}

void raiseArgumentError(std::string_view where) {
  std::string description = "argument error in " + std::string(where);
  runtime().raiseHostError(kArgumentError, description.c_str());
}

// HOSTUSE(n) and HOSTFREE(n): whether the host's own driver has a table in work area n.
HostFunction hostTableFunction(std::string_view name, bool open) {
  return [name = std::string(name), open](std::vector<Value>& arguments) -> Value {
    Value area = arguments.empty() ? Value() : plain(arguments[0]);
    // Written so that a number that is no number at all (NaN) is refused too.
    if (area.kind() != ValueKind::kNumeric ||
        !(area.numberValue() >= kFirstArea && area.numberValue() <= kAreaCount)) {
      raiseArgumentError(name);
      return Value();
    }
    runtime().setHostTable(static_cast<int>(area.numberValue()), open);
    return Value();
  };
}

void registerShellFunctions() {
  Runtime& host = runtime();
  host.registerFunction("HOSTUSE", hostTableFunction("HOSTUSE", true));
  host.registerFunction("HOSTFREE", hostTableFunction("HOSTFREE", false));
  host.registerFunction("RMLOAD", [](std::vector<Value>&) -> Value {
    loadRecordManager();
    return Value();
  });
  host.registerFunction("RMUNLOAD", [](std::vector<Value>&) -> Value {
    unloadRecordManager();
    return Value();
  });
}

// A host runtime error prints one line of its own at once; the handler then returns, so that the
// entry that raised it goes on.
void showHostError(const HostError& error) {
  std::string line = "host error " + std::to_string(error.subCode);
  if (!error.description.empty()) line += ": " + error.description;
  writeLine(line);
}

// What the library writes to standard output (its error line: CR LF, then the line) on its way
// to a terminal. The CR LF that opens a write is the line break before the line and stays; every
// other control byte is escaped. A write ending in a line feed ends its line on the terminal too,
// as the last byte the DOS services record for it says.
void writeLibraryOutputToTerminal(const uint8_t* bytes, size_t length) {
  std::string_view text(reinterpret_cast<const char*>(bytes), length);
  std::string shown;
  if (text.starts_with("\r\n")) {
    shown = "\r\n";
    text.remove_prefix(2);
  }
  shown += escapeControlBytes(text);
  if (text.ends_with('\n')) shown += '\n';
  writeOutput(shown);
}

// The first name of an expression, in the order written, that names neither a callable function
// nor (for a variable or a reference) an existing memory variable.
struct UnknownName {
  bool isFunction = false;
  std::string name;
};

std::optional<UnknownName> findUnknownName(const Expression& expression) {
  switch (expression.kind) {
    case ExpressionKind::kCall:
      if (!runtime().isCallable(expression.name)) return UnknownName{true, expression.name};
      break;
    case ExpressionKind::kVariable:
    case ExpressionKind::kReference:
      if (!runtime().findVariable(expression.name)) return UnknownName{false, expression.name};
      break;
    default:
      break;
  }
  for (const Expression& operand : expression.operands) {
    if (auto unknown = findUnknownName(operand)) return unknown;
  }
  return std::nullopt;
}

void reportUnknownName(const UnknownName& unknown) {
  writeLine((unknown.isFunction ? "unknown function " : "unknown variable ") + unknown.name);
}

// How deeply arrays nest in `value` (0 for no array). Every array that exists is at most
// kMaxArrayNesting deep, so the recursion is bounded; `known` measures a shared array once.
int arrayDepth(const Value& value, std::unordered_map<const ValueArray*, int>& known) {
  if (value.kind() != ValueKind::kArray || value.elements() == nullptr) return 0;
  const ValueArray* elements = value.elements().get();
  auto [found, isNew] = known.try_emplace(elements, 1);
  if (!isNew) return found->second;  // measured, or being measured (an array within itself)
  int deepest = 0;
  for (const Value& element : *elements) deepest = std::max(deepest, arrayDepth(element, known));
  known[elements] = deepest + 1;
  return deepest + 1;
}

Value add(const Value& left, const Value& right) {
  if (left.kind() == ValueKind::kCharacter && right.kind() == ValueKind::kCharacter) {
    if (left.text().size() > kMaxTextLength - std::min(right.text().size(), kMaxTextLength)) {
      raiseArgumentError("+");
      return Value();
    }
    return Value::character(left.text() + right.text());
  }
  if (left.kind() != ValueKind::kNumeric || right.kind() != ValueKind::kNumeric) {
    raiseArgumentError("+");
    return Value();
  }
  int64_t sum = 0;
  if (left.isInteger() && right.isInteger() && left.decimals() == 0 && right.decimals() == 0 &&
      !__builtin_add_overflow(left.integerValue(), right.integerValue(), &sum)) {
    return Value::integer(sum);
  }
  return Value::number(left.numberValue() + right.numberValue(),
                       std::max(left.decimals(), right.decimals()));
}

Value subtract(const Value& left, const Value& right) {
  if (left.kind() != ValueKind::kNumeric || right.kind() != ValueKind::kNumeric) {
    raiseArgumentError("-");
    return Value();
  }
  int64_t difference = 0;
  if (left.isInteger() && right.isInteger() && left.decimals() == 0 && right.decimals() == 0 &&
      !__builtin_sub_overflow(left.integerValue(), right.integerValue(), &difference)) {
    return Value::integer(difference);
  }
  return Value::number(left.numberValue() - right.numberValue(),
                       std::max(left.decimals(), right.decimals()));
}

Value negate(const Value& operand) {
  if (operand.kind() != ValueKind::kNumeric) {
    raiseArgumentError("-");
    return Value();
  }
  if (operand.isInteger() && operand.decimals() == 0 &&
      operand.integerValue() != std::numeric_limits<int64_t>::min()) {
    return Value::integer(-operand.integerValue());
  }
  return Value::number(-operand.numberValue(), operand.decimals());
}

// Evaluates the expressions of one statement. A name that vanished since the statement was
// checked stops the evaluation: `stopped` is then set and every later result is NIL.
class Evaluator {
 public:
  Value evaluate(const Expression& expression) {
    if (stopped_) return Value();
    switch (expression.kind) {
      case ExpressionKind::kLiteral:
        return expression.literal;
      case ExpressionKind::kVariable: {
        std::shared_ptr<MemoryVariable> variable = runtime().findVariable(expression.name);
        if (!variable) return stop(UnknownName{false, expression.name});
        return plain(variable->value);
      }
      case ExpressionKind::kReference: {
        std::shared_ptr<MemoryVariable> variable = runtime().findVariable(expression.name);
        if (!variable) return stop(UnknownName{false, expression.name});
        return Value::referenceTo(variable);
      }
      case ExpressionKind::kArray: {
        std::vector<Value> elements = evaluateAll(expression.operands);
        if (stopped_) return Value();
        std::unordered_map<const ValueArray*, int> known;
        int deepest = 0;
        for (const Value& element : elements) deepest = std::max(deepest, arrayDepth(element, known));
        if (deepest + 1 > kMaxArrayNesting) {
          runtime().raiseHostError(kArgumentError, "array nested too deeply");
          return Value();
        }
        return Value::array(std::move(elements));
      }
      case ExpressionKind::kCall: {
        std::vector<Value> arguments = evaluateAll(expression.operands);
        if (stopped_) return Value();
        std::optional<Value> result = runtime().call(expression.name, std::move(arguments));
        if (!result) return stop(UnknownName{true, expression.name});
        return plain(*result);
      }
      case ExpressionKind::kAdd:
      case ExpressionKind::kSubtract: {
        Value left = evaluate(expression.operands[0]);
        Value right = evaluate(expression.operands[1]);
        if (stopped_) return Value();
        return expression.kind == ExpressionKind::kAdd ? add(left, right) : subtract(left, right);
      }
      case ExpressionKind::kNegate: {
        Value operand = evaluate(expression.operands[0]);
        if (stopped_) return Value();
        return negate(operand);
      }
    }
    return Value();
  }

  std::vector<Value> evaluateAll(const std::vector<Expression>& expressions) {
    std::vector<Value> values;
    values.reserve(expressions.size());
    for (const Expression& expression : expressions) values.push_back(evaluate(expression));
    return values;
  }

  bool stopped() const { return stopped_; }

 private:
  Value stop(const UnknownName& unknown) {
    reportUnknownName(unknown);
    stopped_ = true;
    return Value();
  }

  bool stopped_ = false;
};

}  // namespace

void writeOutput(std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (!bytes.empty()) noteStandardOutputByte(static_cast<uint8_t>(bytes.back()));
}

void startFreshLine() {
  int last = lastStandardOutputByte();
  if (last >= 0 && last != '\n') writeOutput("\n");
}

void writeLine(std::string_view text) {
  startFreshLine();
  std::string line = outputKind == OutputKind::kTerminal ? escapeControlBytes(text)
                                                         : std::string(text);
  writeOutput(line + "\n");
}

void noteLineStart() { noteStandardOutputByte('\n'); }

Shell::Shell(OutputKind output) {
  outputKind = output;
  installDosServices();
  if (output == OutputKind::kTerminal) setStandardOutputWriter(writeLibraryOutputToTerminal);
  Runtime& host = runtime();
  registerLibraryEntries();
  registerShellFunctions();
  loadRecordManager();
  host.pushErrorHandler([this](const HostError& error) {
    ++hostErrors_;
    showHostError(error);
  });
}

Shell::~Shell() {
  runtime().popErrorHandler();
  setStandardOutputWriter({});
  outputKind = OutputKind::kExact;
}

int Shell::exitStatus() const {
  if (stoppedAtHostError_) return kStatusHostError;
  return failed_ ? kStatusFaultyLine : kStatusSound;
}

bool Shell::runLine(std::string_view line) {
  const int hostErrorsBefore = hostErrors_;
  const bool goesOn = runStatement(line);
  if (goesOn && stopAtHostError_ && hostErrors_ != hostErrorsBefore) {
    stoppedAtHostError_ = true;
    return false;
  }
  return goesOn;
}

bool Shell::runStatement(std::string_view line) {
  ParseResult parsed = parseLine(line);
  if (!parsed.ok) {
    failed_ = true;
    writeLine("syntax error: " + parsed.error);
    return true;
  }
  const Statement& statement = parsed.statement;
  for (const Expression& expression : statement.expressions) {
    if (auto unknown = findUnknownName(expression)) {
      failed_ = true;
      reportUnknownName(*unknown);
      return true;
    }
  }

  Evaluator evaluator;
  switch (statement.kind) {
    case StatementKind::kNothing:
      return true;
    case StatementKind::kQuit:
      return false;
    case StatementKind::kPrint: {
      std::vector<Value> values = evaluator.evaluateAll(statement.expressions);
      if (evaluator.stopped()) break;
      std::string shown;
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) shown += ' ';
        shown += display(values[i]);
      }
      writeLine(shown);
      break;
    }
    case StatementKind::kAssign: {
      Value value = evaluator.evaluate(statement.expressions[0]);
      if (!evaluator.stopped()) runtime().assign(statement.name, value);
      break;
    }
    case StatementKind::kPublic: {
      std::optional<Value> value;
      if (!statement.expressions.empty()) value = evaluator.evaluate(statement.expressions[0]);
      if (evaluator.stopped()) break;
      runtime().declarePublic(statement.name);
      if (value) runtime().assign(statement.name, *value);
      break;
    }
    case StatementKind::kRelease:
      runtime().release(statement.name);
      break;
    case StatementKind::kEvaluate:
      evaluator.evaluate(statement.expressions[0]);
      break;
  }
  if (evaluator.stopped()) failed_ = true;
  return true;
}

}  // namespace korb::nxsh
