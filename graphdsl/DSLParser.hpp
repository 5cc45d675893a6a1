#pragma once

// The recursive-descent parser of the graph language.
//
// Grammar (one statement per line; a statement never spans lines):
//   statement  := identifier "=" expression | expression
//   expression := term (("+" | "-") term)*
//   term       := unary (("*" | "/") unary)*
//   unary      := "-" unary | "(" expression ")" | number | call | identifier
//   call       := identifier ["." ("Audio" | "Control")] "(" [argument ("," argument)*] ")"
//   argument   := identifier ":" expression | expression
// Arithmetic on number literals is folded while the tree is built, except a division by zero.

#include "graphdsl/DSLSyntaxTree.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace QuenmoorLiveCompile {

/// Deepest permitted nesting of "(" groups, unary "-" and call argument lists; one level more fails.
inline constexpr int64_t dslMaxNestingDepth = 128;

class DSLParser {
public:
    /// A parser at the first of `tokens`, which must end with an eof token.
    explicit DSLParser(std::vector<DSLToken> tokens);

    /// Tokenizes and parses a whole program. Throws the first DSLParseError met, the lexer's first.
    static DSLProgram parse(std::string_view text);

    DSLProgram parseProgram();

private:
    DSLProgram::Statement parseStatement();
    DSLExpr parseExpression(int64_t depth);
    DSLExpr parseTerm(int64_t depth);
    DSLExpr parseUnary(int64_t depth);
    DSLExpr parseCall(int64_t depth);
    DSLExpr::Argument parseArgument(int64_t depth);

    const DSLToken& current() const { return tokens_[pos_]; }
    const DSLToken& peek(size_t ahead) const;
    void advance();
    bool match(DSLToken::Kind kind);
    DSLToken expect(DSLToken::Kind kind, std::string_view description);
    static std::string describe(const DSLToken& token);
    void checkDepth(int64_t depth) const;
    /// Folds two numbers, else makes a binary node.
    static DSLExpr makeBinary(DSLExpr::BinaryOp op, DSLExpr lhs, DSLExpr rhs);

    std::vector<DSLToken> tokens_;
    size_t pos_ = 0;
};

} // namespace QuenmoorLiveCompile
