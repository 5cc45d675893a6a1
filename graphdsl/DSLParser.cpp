/*
 * Turns tokens into statements by recursive descent with one token of lookahead. pull() feeds
 * current_ and lookahead_ from a token list or a live stream, and the grammar methods call one
 * another from the loosest binding to the tightest, carrying the nesting depth down and finished
 * nodes up. makeBinary() folds constants on the way, while countNodes() tallies what remains of
 * the statement. With keepTrees_ off the same path runs, but nameless references take the place of
 * calls and operators, so the limits and errors come out alike.
 */
#include "graphdsl/DSLParser.hpp"

#include "graphdsl/DSLQuoting.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace QuenmoorLiveCompile {

namespace {

/// Reads a number literal (underscores already removed) the same way whatever the process locale. The
/// whole text must be a decimal number; one beyond the double range reads as infinity, one too small to
/// represent as zero.
std::optional<double> readLiteral(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = first + text.size();
    double value = 0;
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars stops at the first character it cannot use, so text left over means the literal
    // is malformed.
    if (end != last) return std::nullopt;
    if (ec == std::errc()) return value;
    // Out of range leaves `value` untouched and does not say which side was missed, hence the work
    // below.
    if (ec != std::errc::result_out_of_range) return std::nullopt;

    // Out of range: decide between overflow and underflow from the decimal magnitude of the literal.
    const size_t exponentAt = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, exponentAt);
    int64_t exponent = 0;
    if (exponentAt != std::string_view::npos) {
        std::string_view exponentText = text.substr(exponentAt + 1);
        const bool negative = !exponentText.empty() && exponentText.front() == '-';
        // from_chars takes a "-" but no "+", so either sign is removed here and a negative one
        // applied afterwards.
        if (!exponentText.empty() && (exponentText.front() == '+' || exponentText.front() == '-'))
            exponentText.remove_prefix(1);
        const auto parsed =
            std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
        // An exponent too long for int64_t is held at half the maximum, which leaves room to add
        // the magnitude without overflow.
        if (parsed.ec == std::errc::result_out_of_range) exponent = std::numeric_limits<int64_t>::max() / 2;
        if (negative) exponent = -exponent;
    }
    // Position of the first significant digit relative to the decimal point.
    const size_t point = mantissa.find('.');
    const size_t integerDigits = point == std::string_view::npos ? mantissa.size() : point;
    int64_t magnitude = 0;
    bool found = false;
    for (size_t i = 0; i < mantissa.size() && !found; ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0') continue;
        found = true;
        // Power of ten of the first nonzero digit: in "123e400" it is 3 - 0 - 1 = 2, in
        // "0.001e-400" it is -(4 - 1) = -3.
        magnitude = i < integerDigits ? static_cast<int64_t>(integerDigits - i) - 1
                                      : -static_cast<int64_t>(i - integerDigits);
    }
    // A mantissa of zeros is zero whatever its exponent.
    if (!found) return 0.0;
    // The sign of the sum is enough, since a double only runs out of range hundreds of powers from
    // zero: 2 + 400 gives infinity, -3 - 400 gives zero.
    return magnitude + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

} // namespace

DSLParser::DSLParser(std::vector<DSLToken> tokens)
    : tokens_(std::move(tokens)) {
    // pull() rests on the last token and indexes the list unchecked, so a list without an eof gets
    // one, placed where the last token ends or at 0 when the list is empty.
    if (tokens_.empty() || tokens_.back().kind != DSLToken::Kind::eof) {
        const int64_t end = tokens_.empty() ? 0 : tokens_.back().span.end;
        tokens_.push_back({DSLToken::Kind::eof, {}, DSLSpan::point(end)});
    }
    current_ = pull();
    lookahead_ = pull();
}

DSLParser::DSLParser(DSLTokenStream& stream)
    : stream_(&stream) {
    current_ = pull();
    // At eof the token is copied, so the stream is not asked for more after its end.
    lookahead_ = current_.kind == DSLToken::Kind::eof ? current_ : pull();
}

// The stream is declared before the parser that points to it, so it is destroyed after it.
DSLProgram DSLParser::parse(std::string_view text) {
    DSLTokenStream stream(text);
    DSLParser parser(stream);
    return parser.parseProgram();
}

void DSLParser::check(std::string_view text) {
    DSLTokenStream stream(text);
    DSLParser parser(stream);
    // Set before the first statement is read; the constructor has only fetched tokens by now.
    parser.keepTrees_ = false;
    try {
        // Each statement is dropped as soon as it is parsed, so at most one is held at a time.
        while (parser.parseNextStatement()) {
        }
    } catch (const DSLParseError& error) {
        parser.rethrowPreferringLexerErrors(error);
    }
}

DSLToken DSLParser::pull() {
    if (stream_ != nullptr) return stream_->next();
    // The eof token is last: the cursor stays on it.
    const DSLToken& token = tokens_[next_];
    if (next_ + 1 < tokens_.size()) ++next_;
    return token;
}

// Any `ahead` other than 0 yields the one lookahead token; nothing further is buffered.
const DSLToken& DSLParser::peek(size_t ahead) const {
    return ahead == 0 ? current_ : lookahead_;
}

// Does nothing at eof, so loops and error paths may keep looking at current() there. Otherwise the
// lookahead moves up first and is then refilled, which means a lexer error surfaces while the
// parser is still one token before it.
void DSLParser::advance() {
    if (current_.kind == DSLToken::Kind::eof) return;
    current_ = std::move(lookahead_);
    lookahead_ = current_.kind == DSLToken::Kind::eof ? current_ : pull();
}

void DSLParser::rethrowPreferringLexerErrors(const DSLParseError& error) {
    // A lexer error ends the stream where it stands, so reading on would only repeat it.
    if (stream_ != nullptr && error.kind() != DSLParseError::Kind::unexpectedCharacter) stream_->skipToEnd();
    throw error;
}

bool DSLParser::match(DSLToken::Kind kind) {
    if (current().kind != kind) return false;
    advance();
    return true;
}

DSLToken DSLParser::expect(DSLToken::Kind kind, std::string_view description) {
    if (current().kind != kind)
        throw DSLParseError(DSLParseError::Kind::expected, current().span, std::string(description),
                            describe(current()));
    // Copied because advance() overwrites current_.
    DSLToken token = current();
    advance();
    return token;
}

std::string DSLParser::describe(const DSLToken& token) {
    switch (token.kind) {
    case DSLToken::Kind::identifier:
    case DSLToken::Kind::number:
        return dslQuoted(token.text);
    case DSLToken::Kind::eof:
        return "end of input";
    case DSLToken::Kind::newline:
        return "end of line";
    default:
        return "'" + std::string(dslTokenSymbol(token.kind)) + "'";
    }
}

DSLParseError DSLParser::unfinishedGroup(const DSLToken& open, std::string_view expected) const {
    // Only the line's end leaves the "(" unclosed; any other token is where the text went wrong.
    if (current().kind == DSLToken::Kind::newline || current().kind == DSLToken::Kind::eof)
        return DSLParseError(DSLParseError::Kind::unclosedParen, open.span);
    return DSLParseError(DSLParseError::Kind::expectedBefore, current().span, std::string(expected),
                         describe(current()));
}

void DSLParser::checkDepth(int64_t depth) const {
    // Depth 128 passes and 129 throws, so 128 minus signs before a number parse and one more
    // fails.
    if (depth > dslMaxNestingDepth) throw DSLParseError(DSLParseError::Kind::tooDeeplyNested, current().span);
}

void DSLParser::countNodes(int64_t count, DSLSpan at) {
    // Folding hands nodes back: "1 + 2 + x" counts 1, 2, then 1 after the fold, 2 with x and 3
    // with the remaining addition.
    statementNodes_ += count;
    if (statementNodes_ > dslMaxStatementNodes) throw DSLParseError(DSLParseError::Kind::tooLarge, at);
}

DSLProgram DSLParser::parseProgram() {
    DSLProgram program;
    try {
        while (auto statement = parseNextStatement())
            program.statements.push_back(std::move(*statement));
    } catch (const DSLParseError& error) {
        rethrowPreferringLexerErrors(error);
    }
    return program;
}

// Blank lines are skipped first. On return the cursor is past the statement's newline or still on
// eof, so the following call starts clean or reports the end.
std::optional<DSLProgram::Statement> DSLParser::parseNextStatement() {
    while (match(DSLToken::Kind::newline)) {
    }
    if (current().kind == DSLToken::Kind::eof) return std::nullopt;
    // The node limit applies to one statement, not to the program.
    statementNodes_ = 0;
    DSLProgram::Statement statement = parseStatement();
    // Catches text after a complete expression: in "a b" the parser stops at b and asks for the
    // end of the line.
    if (current().kind != DSLToken::Kind::eof && !match(DSLToken::Kind::newline))
        throw DSLParseError(DSLParseError::Kind::expected, current().span, "end of line",
                            describe(current()));
    return statement;
}

DSLProgram::Statement DSLParser::parseStatement() {
    // The second token decides: "x = 1" is an assignment, "x + 1" an expression beginning with a
    // reference.
    if (current().kind == DSLToken::Kind::identifier && peek(1).kind == DSLToken::Kind::equals) {
        const DSLToken name = current();
        advance();
        advance();
        DSLExpr value = parseExpression(0);
        const DSLSpan span{name.span.start, value.span().end};
        return DSLProgram::Statement::assignment(name.text, std::move(value), span);
    }
    return DSLProgram::Statement::expression(parseExpression(0));
}

DSLExpr DSLParser::parseExpression(int64_t depth) {
    checkDepth(depth);
    DSLExpr result = parseTerm(depth);
    // Looping makes operators left-associative, "a - b - c" being (a - b) - c, and keeps a long
    // chain from using up nesting depth.
    while (current().kind == DSLToken::Kind::plus || current().kind == DSLToken::Kind::minus) {
        const DSLToken op = current();
        advance();
        DSLExpr rhs = parseTerm(depth);
        result =
            makeBinary(op.kind == DSLToken::Kind::plus ? DSLExpr::BinaryOp::add : DSLExpr::BinaryOp::subtract,
                       std::move(result), std::move(rhs), op.span);
    }
    return result;
}

// Reads products before parseExpression() sees a sum, so "a + b * c" adds a to the finished b * c.
DSLExpr DSLParser::parseTerm(int64_t depth) {
    DSLExpr result = parseUnary(depth);
    while (current().kind == DSLToken::Kind::star || current().kind == DSLToken::Kind::slash) {
        const DSLToken op = current();
        advance();
        DSLExpr rhs = parseUnary(depth);
        result = makeBinary(op.kind == DSLToken::Kind::star ? DSLExpr::BinaryOp::multiply
                                                            : DSLExpr::BinaryOp::divide,
                            std::move(result), std::move(rhs), op.span);
    }
    return result;
}

DSLExpr DSLParser::parseUnary(int64_t depth) {
    checkDepth(depth);
    const DSLToken token = current();
    switch (token.kind) {
    case DSLToken::Kind::identifier:
        // A dot also commits to a call, since a rate can only be followed by an argument list.
        if (peek(1).kind == DSLToken::Kind::leftParen || peek(1).kind == DSLToken::Kind::dot)
            return parseCall(depth);
        advance();
        countNodes(1, token.span);
        return DSLExpr::reference(token.text, token.span);
    case DSLToken::Kind::number: {
        advance();
        std::string digits;
        digits.reserve(token.text.size());
        // "1_000" is read as "1000"; the error below still quotes the text as written.
        for (char c : token.text)
            if (c != '_') digits.push_back(c);
        const std::optional<double> value = readLiteral(digits);
        if (!value) throw DSLParseError(DSLParseError::Kind::invalidNumber, token.span, token.text);
        countNodes(1, token.span);
        return DSLExpr::number(*value, token.span);
    }
    case DSLToken::Kind::leftParen: {
        advance();
        DSLExpr inner = parseExpression(depth + 1);
        if (!match(DSLToken::Kind::rightParen)) throw unfinishedGroup(token, "')'");
        // The group leaves no node of its own, and the inner expression keeps its span without the
        // parentheses.
        return inner;
    }
    case DSLToken::Kind::minus: {
        advance();
        // Operand of a minus is a unary, not a term, so "-a * b" is (0 - a) * b. The depth rises
        // because each sign recurses.
        DSLExpr operand = parseUnary(depth + 1);
        const DSLSpan span{token.span.start, operand.span().end};
        // The operand's node is already counted and simply changes sign, so "-3" stays one node.
        if (operand.kind() == DSLExpr::Kind::number) return DSLExpr::number(-operand.numberValue(), span);
        // Two nodes, the zero and the subtraction that together express the negation; counted
        // before the branch so both modes agree.
        countNodes(2, token.span);
        if (!keepTrees_) return DSLExpr::reference({}, span);
        return DSLExpr::binary(DSLExpr::BinaryOp::subtract,
                               DSLExpr::number(0, DSLSpan::point(token.span.start)), std::move(operand),
                               span);
    }
    default:
        throw DSLParseError(DSLParseError::Kind::expected, token.span, "a number, name, or '('",
                            describe(token));
    }
}

// Called with the name as current token and "(" or "." after it.
DSLExpr DSLParser::parseCall(int64_t depth) {
    const DSLToken name = current();
    advance();
    std::optional<DSLRate> rate;
    if (match(DSLToken::Kind::dot)) {
        const DSLToken rateToken = expect(DSLToken::Kind::identifier, "'Audio' or 'Control'");
        // The rate is matched by exact case, so ".audio" is refused.
        if (rateToken.text == "Audio")
            rate = DSLRate::audio;
        else if (rateToken.text == "Control")
            rate = DSLRate::control;
        else
            throw DSLParseError(DSLParseError::Kind::invalidRate, rateToken.span, rateToken.text);
    }
    const DSLToken open = expect(DSLToken::Kind::leftParen, "(");
    std::vector<DSLExpr::Argument> arguments;
    // A bare name as the last argument read: "=" after it was meant as a label.
    bool afterBareName = false;
    // "f()" skips the loop. A trailing comma is an error: in "f(a,)" the next argument starts at
    // ")".
    if (current().kind != DSLToken::Kind::rightParen) {
        do {
            DSLExpr::Argument argument = parseArgument(depth + 1);
            // Must be worked out before the argument is moved away. The empty-name test rules out
            // the nameless references used when no tree is kept, so "f(g(1) = 2)" gives the same
            // error in both modes.
            afterBareName = !argument.label && argument.value.kind() == DSLExpr::Kind::reference &&
                            !argument.value.name().empty();
            if (keepTrees_) arguments.push_back(std::move(argument));
        } while (match(DSLToken::Kind::comma));
    }
    if (current().kind != DSLToken::Kind::rightParen) {
        // "f(freq = 440)" gets the specific message about labels; "f(a + b = 2)" gets the general
        // one.
        if (afterBareName && current().kind == DSLToken::Kind::equals)
            throw DSLParseError(DSLParseError::Kind::equalsForLabel, current().span);
        throw unfinishedGroup(open, "',' or ')'");
    }
    // Taken while ")" is still current, as the advance below replaces it.
    const DSLSpan span{name.span.start, current().span.end};
    countNodes(1, current().span);
    advance();
    if (!keepTrees_) return DSLExpr::reference({}, span);
    return DSLExpr::call(name.text, rate, std::move(arguments), span);
}

DSLExpr::Argument DSLParser::parseArgument(int64_t depth) {
    // parseExpression() checks the same depth again, but checking here puts the error on the label
    // when there is one.
    checkDepth(depth);
    if (current().kind == DSLToken::Kind::identifier && peek(1).kind == DSLToken::Kind::colon) {
        const DSLToken label = current();
        advance();
        advance();
        DSLExpr value = parseExpression(depth);
        const DSLSpan span{label.span.start, value.span().end};
        return DSLExpr::Argument{label.text, std::move(value), span};
    }
    DSLExpr value = parseExpression(depth);
    const DSLSpan span = value.span();
    return DSLExpr::Argument{std::nullopt, std::move(value), span};
}

DSLExpr DSLParser::makeBinary(DSLExpr::BinaryOp op, DSLExpr lhs, DSLExpr rhs, DSLSpan at) {
    const DSLSpan span{lhs.span().start, rhs.span().end};
    // "1 / 0" stays a binary node, and a zero of either sign counts as zero. Folding needs both
    // sides to be numbers already: "2 * 3 + x" becomes 6 + x, while "x + 1 + 2" stays (x + 1) + 2.
    if (lhs.kind() == DSLExpr::Kind::number && rhs.kind() == DSLExpr::Kind::number &&
        !(op == DSLExpr::BinaryOp::divide && rhs.numberValue() == 0)) {
        const double a = lhs.numberValue();
        const double b = rhs.numberValue();
        // Two numbers become one.
        countNodes(-1, at);
        switch (op) {
        case DSLExpr::BinaryOp::add:
            return DSLExpr::number(a + b, span);
        case DSLExpr::BinaryOp::subtract:
            return DSLExpr::number(a - b, span);
        case DSLExpr::BinaryOp::multiply:
            return DSLExpr::number(a * b, span);
        case DSLExpr::BinaryOp::divide:
            return DSLExpr::number(a / b, span);
        }
    }
    // The operands were counted when they were parsed, so only the operator is added.
    countNodes(1, at);
    // Without trees a stand-in that never folds takes the node's place.
    if (!keepTrees_) return DSLExpr::reference({}, span);
    return DSLExpr::binary(op, std::move(lhs), std::move(rhs), span);
}

} // namespace QuenmoorLiveCompile
