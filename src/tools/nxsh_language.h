// The statement language of nxsh: one statement per line (`? e, ...`, `NAME := e`, `PUBLIC NAME
// [:= e]`, `RELEASE NAME`, `QUIT`, or a bare expression), expressions of literals, memory
// variables, calls, arrays, `+`, `-` and unary `-`. parseLine turns a line into a Statement or a
// syntax error with its column; it knows nothing of the runtime. Used by the nxsh evaluator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace korb::nxsh {

// Longest text of the host: a longer text literal is a syntax error, and a sum of two texts
// longer than this is refused, as SPACE and REPLICATE refuse one, so that a few doublings cannot
// exhaust the memory.
constexpr size_t kMaxTextLength = 0xFFFF;

enum class ExpressionKind {
  kLiteral,    // `literal`
  kVariable,   // a memory variable named `name`
  kCall,       // `name(arguments...)`, the arguments in `operands`
  kArray,      // `{elements...}`, the elements in `operands`
  kAdd,        // operands[0] + operands[1]
  kSubtract,   // operands[0] - operands[1]
  kNegate,     // -operands[0]
  kReference,  // `@name`, only ever an argument of a call
};

struct Expression {
  ExpressionKind kind = ExpressionKind::kLiteral;
  Value literal;                    // kLiteral
  std::string name;                 // kVariable, kCall, kReference: upper case
  std::vector<Expression> operands;
  int column = 0;                   // 1-based column where the expression starts
};

enum class StatementKind {
  kNothing,   // a blank line or a comment
  kPrint,     // `? expressions...`
  kAssign,    // `name := expressions[0]`
  kPublic,    // `PUBLIC name`, with `:= expressions[0]` when there is one
  kRelease,   // `RELEASE name`
  kQuit,      // `QUIT`
  kEvaluate,  // expressions[0], its value discarded
};

struct Statement {
  StatementKind kind = StatementKind::kNothing;
  std::string name;  // upper case
  std::vector<Expression> expressions;
};

struct ParseResult {
  bool ok = false;
  Statement statement;
  std::string error;  // when not ok: a short reason with its column, "expected ')' at column 9"
};

// Parses one line (without its line feed). Keywords and names are case-insensitive.
[[nodiscard]] ParseResult parseLine(std::string_view line);

}  // namespace korb::nxsh
