// The statement language of nxsh on its own: each line of a table parsed into its statement,
// written back compactly so that the whole tree (kinds, names, literal values and their
// decimals) is compared at once, and each bad line refused with its reason and column.
#include "tools/nxsh_language.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korb::nxsh {
namespace {

// A literal as the tests write it: NIL, .T., "text", an integer as digits, a double as its value
// and its decimals ("1.5/2").
std::string show(const Value& value) {
  // Strings are written without escaping, so a double quote inside one stands bare in the expected
  // texts. Kinds that have no literal in the language come out as a question mark.
  switch (value.kind()) {
    case ValueKind::kNil: return "NIL";
    case ValueKind::kCharacter: return "\"" + value.text() + "\"";
    case ValueKind::kLogical: return value.logicalValue() ? ".T." : ".F.";
    case ValueKind::kNumeric: {
      if (value.isInteger()) return std::to_string(value.integerValue());
      char text[64];
      // %g keeps six significant digits, so 9223372036854775808 reads 9.22337e+18, and the count
      // after the slash keeps 1.50 (1.5/2) apart from 1.5 (1.5/1).
      std::snprintf(text, sizeof text, "%g/%d", value.numberValue(), value.decimals());
      return text;
    }
    default: return "?";
  }
}

// Declared ahead because showList and this function call each other for nested operands.
std::string show(const Expression& expression);

std::string showList(const std::vector<Expression>& expressions) {
  std::string text;
  for (size_t i = 0; i < expressions.size(); ++i) text += (i > 0 ? ", " : "") + show(expressions[i]);
  return text;
}

// Sums and differences get parentheses of their own, so the text shows how the parser grouped
// them: 1 - 2 - 3 would come out as ((1 - 2) - 3), but 1 - (2 - 3) as (1 - (2 - 3)). Parentheses
// in the source have no node of their own and leave no other trace.
std::string show(const Expression& expression) {
  const std::vector<Expression>& operands = expression.operands;
  switch (expression.kind) {
    case ExpressionKind::kLiteral: return show(expression.literal);
    case ExpressionKind::kVariable: return expression.name;
    case ExpressionKind::kReference: return "@" + expression.name;
    case ExpressionKind::kCall: return expression.name + "(" + showList(operands) + ")";
    case ExpressionKind::kArray: return "{" + showList(operands) + "}";
    // at() throws when an operand is missing, so a malformed tree fails the test instead of being
    // read past its end.
    case ExpressionKind::kAdd: return "(" + show(operands.at(0)) + " + " + show(operands.at(1)) + ")";
    case ExpressionKind::kSubtract:
      return "(" + show(operands.at(0)) + " - " + show(operands.at(1)) + ")";
    case ExpressionKind::kNegate: return "-" + show(operands.at(0));
  }
  return "?";
}

// Each kind has its own wording, so a line parsed as the wrong kind of statement cannot match by
// accident.
std::string show(const Statement& statement) {
  const std::vector<Expression>& expressions = statement.expressions;
  switch (statement.kind) {
    case StatementKind::kNothing: return "nothing";
    case StatementKind::kPrint: return "? " + showList(expressions);
    case StatementKind::kAssign: return statement.name + " := " + showList(expressions);
    case StatementKind::kPublic:
      // No expressions means that the line gave no value, which is kept apart from an explicit
      // one.
      return "PUBLIC " + statement.name + (expressions.empty() ? "" : " := " + showList(expressions));
    case StatementKind::kRelease: return "RELEASE " + statement.name;
    case StatementKind::kQuit: return "QUIT";
    // The prefix tells a bare expression from a keyword statement: quit(1) shows as evaluate
    // QUIT(1), while quit alone shows as QUIT.
    case StatementKind::kEvaluate: return "evaluate " + showList(expressions);
  }
  return "?";
}

TEST(NxshLanguage, ParsesEachStatementIntoItsTree) {
  struct Case {
    const char* name;
    std::string line;
    const char* statement;
  };
  // The cases on numbers fix the limits: 9223372036854775807 is still an integer, and one more
  // becomes a double with 0 decimals. A fraction of 400 zeros and a 1 is too small for a double
  // and reads as 0, but keeps its 401 decimals. Keywords are only keywords by position, so public
  // can be assigned and quit can be called.
  const Case cases[] = {
      {"empty line", "", "nothing"},
      {"blanks only", " \t\r", "nothing"},
      {"star comment", "  * ? 1 +", "nothing"},
      {"slash comment", "// QUIT", "nothing"},
      {"print of nothing", "?", "? "},
      {"print of literals", "? 1, 'a', \"b\", .T., .f., nil", "? 1, \"a\", \"b\", .T., .F., NIL"},
      {"quote of the other kind inside a string", "? \"it's\", 'say \"hi\"'",
       "? \"it's\", \"say \"hi\"\""},
      {"decimals are the digits after the point", "? 1.50, .5, 0.000", "? 1.5/2, 0.5/1, 0/3"},
      {"largest integer", "? 9223372036854775807", "? 9223372036854775807"},
      {"integer too large for 64 bits is a double", "? 9223372036854775808", "? 9.22337e+18/0"},
      {"number too small to hold reads as zero", "? 0." + std::string(400, '0') + "1",
       "? 0/401"},
      {"sums and differences chain to the left", "? 1 + 2 - 3 + x", "? (((1 + 2) - 3) + X)"},
      {"parentheses group", "? 1 - (2 - 3)", "? (1 - (2 - 3))"},
      {"unary minus binds tighter than a sum", "? -a + - -b", "? (-A + --B)"},
      {"names are upper case", "? myVar + Len(x)", "? (MYVAR + LEN(X))"},
      {"a call without arguments", "? f()", "? F()"},
      {"empty arguments are NIL", "? f(, 1, )", "? F(NIL, 1, NIL)"},
      {"a reference argument", "? f(@x, @ y)", "? F(@X, @Y)"},
      {"arrays nest", "? {}, {1, {2, {}}}", "? {}, {1, {2, {}}}"},
      {"assignment", "total := total + 1", "TOTAL := (TOTAL + 1)"},
      {"keyword assigned is a variable", "public := 3", "PUBLIC := 3"},
      {"public without a value", "public p", "PUBLIC P"},
      {"public with a value", "PUBLIC N_XERRLVL := 2", "PUBLIC N_XERRLVL := 2"},
      {"release", "Release p", "RELEASE P"},
      {"quit", "quit", "QUIT"},
      {"keyword called is a function", "quit(1)", "evaluate QUIT(1)"},
      {"bare expression", "N_XLOGIN()", "evaluate N_XLOGIN()"},
      {"nil alone", "NIL", "evaluate NIL"},
      {"&& ends the statement", "? 1 && ? 2 (", "? 1"},
      {"logical literal in an expression", "? .t. + .F.", "? (.T. + .F.)"},
  };
  for (const Case& c : cases) {
    const ParseResult result = parseLine(c.line);
    // Stops at a refused line, since its statement is empty and comparing it would only hide the
    // reason.
    ASSERT_TRUE(result.ok) << c.name << ": " << result.error;
    EXPECT_EQ(show(result.statement), c.statement) << c.name;
    EXPECT_EQ(result.error, "") << c.name;
  }
}

TEST(NxshLanguage, RefusesBadLinesWithTheReasonAndItsColumn) {
  struct Case {
    const char* name;
    std::string line;
    const char* reason;
    int column;
  };
  // Columns count from 1 and name the offending token, or the place just past the end when
  // something is missing: "? 1 +" has 5 characters, so the missing operand is at 6. An
  // unterminated or overlong string is reported at its opening quote. Quotes are not doubled to
  // escape them: 'it''s' is two strings, the second at column 7. Bytes that cannot be printed are
  // named in hex.
  const Case cases[] = {
      {"operand missing at the end", "? 1 +", "expected an expression", 6},
      {"parenthesis not closed", "? (1", "expected ')'", 5},
      {"arguments not separated", "? f(1 2)", "expected ')' or ','", 7},
      {"elements not separated", "? {1 2}", "expected '}' or ','", 6},
      {"trailing token after a statement", "quit now", "unexpected 'now'", 6},
      {"two strings in a row", "? 'it''s'", "unexpected ''s''", 7},
      {"exponent is no part of a number", "? 1e5", "unexpected 'e5'", 4},
      {"closing parenthesis alone", "? )", "unexpected ')'", 3},
      {"reference outside a call", "? @x", "unexpected '@'", 3},
      {"reference to no name", "? f(@1)", "expected a variable name", 6},
      {"release of nothing", "RELEASE", "expected a variable name", 8},
      {"public of a number", "public 1", "expected a variable name", 8},
      {"NIL is no variable", "nil := 1", "expected a variable name", 1},
      {"assignment without a value", "x :=", "expected an expression", 5},
      {"unterminated string", "? 'abc", "unterminated string", 3},
      {"unknown character", "? 1 # 2", "unexpected character '#'", 5},
      {"control character named in hex", "? \x01", "unexpected character '\\x01'", 3},
      {"high byte named in hex", "x := \xE9", "unexpected character '\\xE9'", 6},
      {"delete named in hex", "? \x7F", "unexpected character '\\x7F'", 3},
      {"point without digits", "? 0.", "unexpected character '.'", 4},
      {"not a logical", "? .x.", "unexpected character '.'", 3},
      {"colon without equals", "x : 1", "unexpected character ':'", 3},
      {"number beyond a double", "? 1" + std::string(400, '0'), "number too large", 3},
      {"text longer than a text holds", "? 1, '" + std::string(65536, 'a') + "'",
       "text too long (more than 65535 bytes)", 6},
      {"comma inside parentheses", "? (1, 2)", "expected ')'", 5},
  };
  for (const Case& c : cases) {
    const ParseResult result = parseLine(c.line);
    EXPECT_FALSE(result.ok) << c.name;
    // Compares the whole message, so the reason and the column have to be right together.
    EXPECT_EQ(result.error, std::string(c.reason) + " at column " + std::to_string(c.column))
        << c.name;
    // A refused line carries no half-built statement.
    EXPECT_EQ(result.statement.kind, StatementKind::kNothing) << c.name;
    EXPECT_TRUE(result.statement.expressions.empty()) << c.name;
  }
}

// The accepting side of the limit: 65535 bytes pass here, and the case of 65536 in the test above
// is refused.
TEST(NxshLanguage, TakesATextLiteralAsLongAsATextHolds) {
  const ParseResult result = parseLine("? \"" + std::string(65535, 'a') + "\"");
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.statement.expressions.size(), 1u);
  EXPECT_EQ(result.statement.expressions[0].literal.text(), std::string(65535, 'a'));
}

// The columns of an expression and all its operands, in the order written.
void collectColumns(const Expression& expression, std::vector<int>& columns) {
  // The expression itself comes before its operands, so a sum is listed first, followed by all of
  // its left side and then its right.
  columns.push_back(expression.column);
  for (const Expression& operand : expression.operands) collectColumns(operand, columns);
}

TEST(NxshLanguage, EachExpressionKnowsTheColumnItStartsAt) {
  struct Case {
    const char* name;
    const char* line;
    std::vector<int> columns;
  };
  // In the first line the sum and the call both start at f in column 3; then come 1 at 5, the
  // empty argument at its closing comma at 8, @x at 10, the minus at 16 and y at 17.
  const Case cases[] = {
      // A sum starts where its left operand does; an empty argument where its comma stands.
      {"call, empty argument, reference and negation", "? f(1, , @x) + -y",
       {3, 3, 5, 8, 10, 16, 17}},
      {"array elements", "x := {1,  'a'}", {6, 7, 11}},
      {"parentheses start at what they hold", "? (2)", {4}},
  };
  for (const Case& c : cases) {
    const ParseResult result = parseLine(c.line);
    ASSERT_TRUE(result.ok) << c.name << ": " << result.error;
    // Guards the access to the first element below.
    ASSERT_EQ(result.statement.expressions.size(), 1u) << c.name;
    std::vector<int> columns;
    collectColumns(result.statement.expressions[0], columns);
    EXPECT_EQ(columns, c.columns) << c.name;
  }
}

// Nesting is refused one level past the deepest allowed, wherever the nesting comes from, so that
// neither parsing nor evaluating a hostile line exhausts the stack.
TEST(NxshLanguage, RefusesNestingPastTheDeepestAllowed) {
  // Written out here and not taken from the parser, so a changed limit in the parser fails this
  // test until the number is changed too.
  constexpr int kDeepest = 500;
  auto parentheses = [](int depth) {
    return "? " + std::string(static_cast<size_t>(depth), '(') + "1" +
           std::string(static_cast<size_t>(depth), ')');
  };
  auto negations = [](int depth) { return "? " + std::string(static_cast<size_t>(depth), '-') + "1"; };
  // A chain has no brackets, but since sums group to the left each further operator puts the whole
  // tree so far one level deeper: 500 operators make 500 levels.
  auto chain = [](int operators) {
    std::string line = "? 1";
    for (int i = 0; i < operators; ++i) line += " + 1";
    return line;
  };
  auto arrays = [](int depth) {
    return "? " + std::string(static_cast<size_t>(depth), '{') + "1" +
           std::string(static_cast<size_t>(depth), '}');
  };
  struct Case {
    const char* name;
    std::string deepest;
    std::string tooDeep;
    int column;  // where the line one level too deep is refused
  };
  // For brackets and minus signs the refusal comes at the character after the one too many: the
  // 501st stands at column 503, so the column is 3 + 500 + 1 = 504. A chain is refused at the
  // operator itself: the plus signs stand at 5, 9, 13 and so on, the 501st at 1 + 4 * 501 = 2005.
  const Case cases[] = {
      {"parentheses", parentheses(kDeepest), parentheses(kDeepest + 1), 3 + kDeepest + 1},
      {"unary minus", negations(kDeepest), negations(kDeepest + 1), 3 + kDeepest + 1},
      {"chain of sums", chain(kDeepest), chain(kDeepest + 1), 1 + 4 * (kDeepest + 1)},
      {"arrays", arrays(kDeepest), arrays(kDeepest + 1), 3 + kDeepest + 1},
  };
  for (const Case& c : cases) {
    // Both sides of the limit are tried for each form, so a limit that is off by one in either
    // direction is noticed.
    const ParseResult deepest = parseLine(c.deepest);
    EXPECT_TRUE(deepest.ok) << c.name << ": " << deepest.error;
    const ParseResult tooDeep = parseLine(c.tooDeep);
    EXPECT_FALSE(tooDeep.ok) << c.name;
    EXPECT_EQ(tooDeep.error, "expression nested too deeply at column " + std::to_string(c.column))
        << c.name;
  }
}

}  // namespace
}  // namespace korb::nxsh
