/*
 * Turns one typed line into a statement with its expression trees, or into an error text that
 * names a column; nothing is evaluated here. parseLine answers comment lines itself, has the Lexer
 * cut the whole line into tokens, then hands these to the Parser. The Parser moves one position
 * forward through the tokens and never back, looking at most one token ahead. Names are
 * upper-cased in the Lexer, so keywords and variables match in either case. After a failure the
 * Parser's methods still return normally, and only the recorded error text tells that the result
 * is void.
 */
#include "tools/nxsh_language.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

namespace korb::nxsh {

namespace {

// Nesting deeper than this (parentheses, arrays, unary minus, a chain of + and -) is refused, so
// that neither parsing nor evaluating a hostile line can exhaust the stack.
constexpr int kMaxNesting = 500;

enum class TokenKind {
  kName, kNumber, kString, kLogical, kQuestion, kAssign, kOpenParen, kCloseParen, kOpenBrace,
  kCloseBrace, kComma, kPlus, kMinus, kAt, kEnd,
};

// The kind decides which of the other fields carry meaning. The source is a view into the caller's
// line, so that line must outlive the tokens, while value and name are copies. Columns count bytes
// from 1.
struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view source;  // the token as written
  int column = 0;
  Value value;              // kNumber, kString, kLogical
  std::string name;         // kName, upper case
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The cast matters: isalpha is undefined for a negative char, which a byte above 127 can be.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNamePart(char c) { return isNameStart(c) || isDigit(c); }

std::string upperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::string at(int column) { return " at column " + std::to_string(column); }

// How a character is named in an error: itself when printable, else \xNN.
std::string describeCharacter(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 32 && byte <= 126) return std::string("'") + c + "'";
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("'\\x") + kHex[byte >> 4] + kHex[byte & 15] + "'";
}

std::string describe(const Token& token) {
  if (token.kind == TokenKind::kEnd) return "end of line";
  return "'" + std::string(token.source) + "'";
}

// A numeric literal: digits, optionally a point and the digits after it, whose count are the
// literal's decimals. Without a point it is an integer (a double when it does not fit). None
// when the number is beyond the largest a double holds; one too small to hold reads as zero.
std::optional<Value> numberLiteral(std::string_view text) {
  size_t point = text.find('.');
  if (point == std::string_view::npos) {
    int64_t integer = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), integer);
    // Digits that overflow 64 bits, such as 9223372036854775808, fail this test and are read again
    // below as a double with 0 decimals.
    if (error == std::errc() && end == text.data() + text.size()) return Value::integer(integer);
  }
  double number = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars gives the same error for too large and too small. A nonzero digit before the point
  // can only mean too large; otherwise the value was a tiny fraction and becomes zero.
  if (error == std::errc::result_out_of_range) {
    std::string_view whole = text.substr(0, point);
    if (whole.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    number = 0.0;
  }
  // For "12.50" the point is at index 2 and the size is 5, so 5 - 2 - 1 = 2 decimals; the trailing
  // zero counts.
  int decimals = point == std::string_view::npos ? 0 : static_cast<int>(text.size() - point - 1);
  return Value::number(number, decimals);
}

class Lexer {
 public:
  explicit Lexer(std::string_view line) : line_(line) {}

  // Splits the line into tokens, ending with kEnd; false with `error` set on a bad character.
  [[nodiscard]] bool run(std::vector<Token>& tokens, std::string& error) {
    size_t i = 0;
    while (true) {
      while (i < line_.size() && isBlank(line_[i])) ++i;
      // "&&" starts a comment that runs to the end of the line. Inside quotes it is plain text,
      // because a string is consumed whole before this test runs again.
      if (i >= line_.size() || line_.substr(i, 2) == "&&") break;
      Token token;
      token.column = static_cast<int>(i) + 1;
      size_t start = i;
      char c = line_[i];
      if (isNameStart(c)) {
        while (i < line_.size() && isNamePart(line_[i])) ++i;
        token.kind = TokenKind::kName;
        token.name = upperCase(line_.substr(start, i - start));
      } else if (isDigit(c) || (c == '.' && i + 1 < line_.size() && isDigit(line_[i + 1]))) {
        while (i < line_.size() && isDigit(line_[i])) ++i;
        // A point belongs to the number only when a digit follows it. For ".5" the loop above
        // takes nothing and this branch takes it all; for "5.T." the number ends at 5 and ".T."
        // becomes the next token.
        if (i + 1 < line_.size() && line_[i] == '.' && isDigit(line_[i + 1])) {
          ++i;
          while (i < line_.size() && isDigit(line_[i])) ++i;
        }
        std::optional<Value> number = numberLiteral(line_.substr(start, i - start));
        if (!number) {
          error = "number too large" + at(token.column);
          return false;
        }
        token.kind = TokenKind::kNumber;
        token.value = *number;
      } else if (c == '"' || c == '\'') {
        // The string ends at the next quote of the same sort, and there are no escapes. To hold
        // one sort of quote, the text must be written in the other.
        size_t close = line_.find(c, i + 1);
        if (close == std::string_view::npos) {
          error = "unterminated string" + at(token.column);
          return false;
        }
        if (close - i - 1 > kMaxTextLength) {
          error = "text too long (more than " + std::to_string(kMaxTextLength) + " bytes)" +
                  at(token.column);
          return false;
        }
        token.kind = TokenKind::kString;
        token.value = Value::character(std::string(line_.substr(i + 1, close - i - 1)));
        i = close + 1;
      } else if (c == '.' && i + 2 < line_.size() && line_[i + 2] == '.' &&
                 (std::toupper(static_cast<unsigned char>(line_[i + 1])) == 'T' ||
                  std::toupper(static_cast<unsigned char>(line_[i + 1])) == 'F')) {
        token.kind = TokenKind::kLogical;
        token.value = Value::logical(std::toupper(static_cast<unsigned char>(line_[i + 1])) == 'T');
        i += 3;
      } else if (c == ':' && i + 1 < line_.size() && line_[i + 1] == '=') {
        token.kind = TokenKind::kAssign;
        i += 2;
      } else {
        std::optional<TokenKind> kind = punctuation(c);
        if (!kind) {
          error = "unexpected character " + describeCharacter(c) + at(token.column);
          return false;
        }
        token.kind = *kind;
        ++i;
      }
      // Each branch above must have moved i just past its token by now, since the source is cut
      // from start to i. For a string this includes both quotes.
      token.source = line_.substr(start, i - start);
      tokens.push_back(std::move(token));
    }
    Token end;
    // The end token's column is where reading stopped, at "&&" or one past the last byte, so "1 +"
    // reports its missing operand at column 4.
    end.column = static_cast<int>(i < line_.size() ? i : line_.size()) + 1;
    tokens.push_back(std::move(end));
    return true;
  }

 private:
  static std::optional<TokenKind> punctuation(char c) {
    switch (c) {
      case '?': return TokenKind::kQuestion;
      case '(': return TokenKind::kOpenParen;
      case ')': return TokenKind::kCloseParen;
      case '{': return TokenKind::kOpenBrace;
      case '}': return TokenKind::kCloseBrace;
      case ',': return TokenKind::kComma;
      case '+': return TokenKind::kPlus;
      case '-': return TokenKind::kMinus;
      case '@': return TokenKind::kAt;
      default: return std::nullopt;
    }
  }

  std::string_view line_;
};

// Recursive descent over the tokens of one line. The first error found stops the parse.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  ParseResult statement() {
    ParseResult result;
    Statement& statement = result.statement;
    // This reference stays valid while the position moves, because the token vector is never
    // changed during the parse.
    const Token& first = peek();
    if (first.kind == TokenKind::kEnd) {
      statement.kind = StatementKind::kNothing;
    } else if (first.kind == TokenKind::kQuestion) {
      advance();
      statement.kind = StatementKind::kPrint;
      if (peek().kind != TokenKind::kEnd) {
        do {
          statement.expressions.push_back(expression(0));
        } while (!failed() && accept(TokenKind::kComma));
      }
    } else if (first.kind == TokenKind::kName && peek(1).kind == TokenKind::kAssign) {
      statement.kind = StatementKind::kAssign;
      // Assignment is tested before the keywords, so "quit := 1" assigns to a variable QUIT. If
      // the name is NIL the error is recorded here, and the calls below do no harm because only
      // the first error is kept.
      statement.name = variableName();
      advance();  // :=
      statement.expressions.push_back(expression(0));
    } else if (isKeyword(first, "PUBLIC")) {
      advance();
      statement.kind = StatementKind::kPublic;
      statement.name = variableName();
      if (!failed() && accept(TokenKind::kAssign)) statement.expressions.push_back(expression(0));
    } else if (isKeyword(first, "RELEASE")) {
      advance();
      statement.kind = StatementKind::kRelease;
      statement.name = variableName();
    } else if (isKeyword(first, "QUIT")) {
      advance();
      statement.kind = StatementKind::kQuit;
    } else {
      // A keyword followed by "(" also ends up here and is parsed as a function call.
      statement.kind = StatementKind::kEvaluate;
      statement.expressions.push_back(expression(0));
    }
    // Whatever the statement did not consume is an error: "1.2.3" lexes as 1.2 and .3, and is
    // refused with "unexpected '.3' at column 4".
    if (!failed() && peek().kind != TokenKind::kEnd) fail("unexpected " + describe(peek()), peek());
    result.ok = !failed();
    if (!result.ok) {
      result.error = error_;
      // Drops the half-built tree, so a failed result carries only its error.
      result.statement = Statement();
    }
    return result;
  }

 private:
  // A statement keyword, unless the name is called as a function or assigned.
  bool isKeyword(const Token& token, std::string_view keyword) const {
    // peek(1) counts from the current position, so the token passed in must be the one not yet
    // consumed.
    return token.kind == TokenKind::kName && token.name == keyword &&
           peek(1).kind != TokenKind::kOpenParen;
  }

  std::string variableName() {
    const Token& token = peek();
    if (token.kind != TokenKind::kName || token.name == "NIL") {
      fail("expected a variable name", token);
      return {};
    }
    advance();
    return token.name;
  }

  // Builds sums from the left: "1 - 2 - 3" becomes (1 - 2) - 3, each new node taking the tree so
  // far as its left operand.
  Expression expression(int depth) {
    Expression left = unary(depth);
    int chained = 0;
    while (!failed() && (peek().kind == TokenKind::kPlus || peek().kind == TokenKind::kMinus)) {
      const Token& op = advance();
      // The loop does not recurse, but every operator makes the left side of the tree one level
      // deeper, so it counts as nesting. At depth 0, 500 operators pass and the 501st is refused.
      if (depth + ++chained > kMaxNesting) {
        fail("expression nested too deeply", op);
        break;
      }
      Expression node;
      node.kind = op.kind == TokenKind::kPlus ? ExpressionKind::kAdd : ExpressionKind::kSubtract;
      node.column = left.column;
      node.operands.push_back(std::move(left));
      node.operands.push_back(unary(depth + chained));
      left = std::move(node);
    }
    return left;
  }

  Expression unary(int depth) {
    const Token& token = peek();
    // Parentheses, array elements, call arguments and repeated minus signs all recurse through
    // here with a larger depth, so this one test bounds them all.
    if (depth > kMaxNesting) {
      fail("expression nested too deeply", token);
      return {};
    }
    if (token.kind != TokenKind::kMinus) return primary(depth);
    advance();
    Expression node;
    node.kind = ExpressionKind::kNegate;
    node.column = token.column;
    // The minus binds tighter than a following + or -, so "-1 + 2" is (-1) + 2.
    node.operands.push_back(unary(depth + 1));
    return node;
  }

  Expression primary(int depth) {
    const Token& token = advance();
    Expression node;
    node.column = token.column;
    switch (token.kind) {
      case TokenKind::kNumber:
      case TokenKind::kString:
      case TokenKind::kLogical:
        node.literal = token.value;
        return node;
      case TokenKind::kName:
        if (peek().kind == TokenKind::kOpenParen) {
          advance();
          node.kind = ExpressionKind::kCall;
          node.name = token.name;
          node.operands = arguments(depth + 1);
          return node;
        }
        // NIL is no variable: the untouched node stands for it, just as for an empty argument.
        if (token.name == "NIL") return node;
        node.kind = ExpressionKind::kVariable;
        node.name = token.name;
        return node;
      case TokenKind::kOpenParen:
        // Parentheses leave no node of their own; the inner expression replaces this one, column
        // included.
        node = expression(depth + 1);
        expect(TokenKind::kCloseParen, "')'");
        return node;
      case TokenKind::kOpenBrace:
        node.kind = ExpressionKind::kArray;
        if (accept(TokenKind::kCloseBrace)) return node;
        do {
          // Unlike a call argument, an element cannot be left out: "{1,}" fails on the closing
          // brace.
          node.operands.push_back(expression(depth + 1));
        } while (!failed() && accept(TokenKind::kComma));
        expect(TokenKind::kCloseBrace, "'}' or ','");
        return node;
      default:
        fail(token.kind == TokenKind::kEnd ? "expected an expression"
                                           : "unexpected " + describe(token),
             token);
        return node;
    }
  }

  // The arguments after '(' up to and including ')'. An empty argument is NIL; `()` is none.
  std::vector<Expression> arguments(int depth) {
    std::vector<Expression> list;
    if (accept(TokenKind::kCloseParen)) return list;
    do {
      const Token& token = peek();
      if (token.kind == TokenKind::kComma || token.kind == TokenKind::kCloseParen) {
        Expression nil;
        nil.column = token.column;
        // Both sides of a comma count, so "f(,)" passes two NILs and "f(1,)" passes 1 and NIL.
        list.push_back(std::move(nil));
      } else if (token.kind == TokenKind::kAt) {
        advance();
        Expression reference;
        reference.kind = ExpressionKind::kReference;
        reference.column = token.column;
        // Only a bare variable name may follow "@", not an expression.
        reference.name = variableName();
        list.push_back(std::move(reference));
      } else {
        list.push_back(expression(depth));
      }
    } while (!failed() && accept(TokenKind::kComma));
    expect(TokenKind::kCloseParen, "')' or ','");
    return list;
  }

  const Token& peek(size_t ahead = 0) const {
    size_t index = position_ + ahead;
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }
  const Token& advance() {
    const Token& token = peek();
    // The position stops on the end token, so reading on past the end keeps returning it.
    if (position_ + 1 < tokens_.size()) ++position_;
    return token;
  }
  bool accept(TokenKind kind) {
    if (peek().kind != kind) return false;
    advance();
    return true;
  }
  void expect(TokenKind kind, std::string_view what) {
    if (failed() || accept(kind)) return;
    fail("expected " + std::string(what), peek());
  }
  void fail(const std::string& reason, const Token& token) {
    // Later errors are mostly consequences of the first, and callers may go on after a failure, so
    // the first is kept.
    if (failed()) return;
    error_ = reason + at(token.column);
  }
  bool failed() const { return !error_.empty(); }

  std::vector<Token> tokens_;  // never empty: the last is kEnd
  size_t position_ = 0;
  std::string error_;
};

// A line whose first non-blank characters are `*` or `//` is a comment.
bool isCommentLine(std::string_view line) {
  size_t first = 0;
  while (first < line.size() && isBlank(line[first])) ++first;
  std::string_view rest = line.substr(first);
  return rest.starts_with("*") || rest.starts_with("//");
}

}  // namespace

ParseResult parseLine(std::string_view line) {
  // This must come before the Lexer, which would reject "*" and "/" as unexpected characters.
  if (isCommentLine(line)) return ParseResult{true, Statement(), ""};
  std::vector<Token> tokens;
  std::string error;
  // The whole line is lexed before any parsing, so a bad character is reported ahead of an earlier
  // syntax error: ") #" complains about '#' at column 3.
  if (!Lexer(line).run(tokens, error)) return ParseResult{false, Statement(), error};
  return Parser(std::move(tokens)).statement();
}

}  // namespace korb::nxsh
