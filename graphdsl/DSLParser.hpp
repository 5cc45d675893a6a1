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
#include <optional>
#include <string_view>
#include <vector>

namespace QuenmoorLiveCompile {

/// Deepest permitted nesting of "(" groups, unary "-" and call argument lists; one level more fails.
inline constexpr int64_t dslMaxNestingDepth = 128;

/// Most syntax nodes one statement may hold once its constants are folded. A statement that builds within
/// the program limits (dslMaxGeneratorsPerProgram) holds far fewer, so this bounds the memory of a tree
/// without refusing any program that could be played; one node more fails with tooLarge.
inline constexpr int64_t dslMaxStatementNodes = int64_t{1} << 18;

class DSLParser {
public:
    /// A parser at the first of `tokens`, which must end with an eof token.
    explicit DSLParser(std::vector<DSLToken> tokens);
    /// A parser over a token stream, which must outlive it: tokens are read as the parser needs them.
    explicit DSLParser(DSLTokenStream& stream);

    /// Tokenizes and parses a whole program. Throws the first DSLParseError met, the lexer's first.
    static DSLProgram parse(std::string_view text);
    /// Parses a whole program as parse() does, with the same errors, but keeps no tree: memory does not
    /// grow with the program.
    static void check(std::string_view text);

    /// The whole program. An unexpected character anywhere in the text is reported in preference to a
    /// syntax error before it.
    DSLProgram parseProgram();
    /// The next statement, or nothing at the end of the program. For reading a checked program one
    /// statement at a time: errors are thrown as met, without looking further for a lexer error.
    std::optional<DSLProgram::Statement> parseNextStatement();

private:
    DSLProgram::Statement parseStatement();
    DSLExpr parseExpression(int64_t depth);
    DSLExpr parseTerm(int64_t depth);
    DSLExpr parseUnary(int64_t depth);
    DSLExpr parseCall(int64_t depth);
    DSLExpr::Argument parseArgument(int64_t depth);

    const DSLToken& current() const { return current_; }
    const DSLToken& peek(size_t ahead) const;
    void advance();
    DSLToken pull();
    bool match(DSLToken::Kind kind);
    DSLToken expect(DSLToken::Kind kind, std::string_view description);
    static std::string describe(const DSLToken& token);
    /// The error of a group or argument list opened at `open` that the current token neither continues nor
    /// closes: unclosedParen at `open` when the line ends there, else expectedBefore at the current token,
    /// naming `expected`.
    DSLParseError unfinishedGroup(const DSLToken& open, std::string_view expected) const;
    void checkDepth(int64_t depth) const;
    /// Counts `count` more nodes of the current statement (fewer for a negative count) and refuses the
    /// statement past dslMaxStatementNodes, at `at`.
    void countNodes(int64_t count, DSLSpan at);
    /// Folds two numbers, else makes a binary node (a stand-in without operands when no tree is kept).
    DSLExpr makeBinary(DSLExpr::BinaryOp op, DSLExpr lhs, DSLExpr rhs, DSLSpan at);
    /// Reads the rest of the text for a lexer error, which is reported in preference to `error`.
    [[noreturn]] void rethrowPreferringLexerErrors(const DSLParseError& error);

    /// Token source: `tokens_` from `next_` on, or the stream.
    std::vector<DSLToken> tokens_;
    size_t next_ = 0;
    DSLTokenStream* stream_ = nullptr;
    /// The current token and the one after it.
    DSLToken current_;
    DSLToken lookahead_;
    /// Whether trees are kept (parse) or only checked (check).
    bool keepTrees_ = true;
    int64_t statementNodes_ = 0;
};

} // namespace QuenmoorLiveCompile
