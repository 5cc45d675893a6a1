#include "graphdsl/DSLParser.hpp"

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
    if (end != last) return std::nullopt;
    if (ec == std::errc()) return value;
    if (ec != std::errc::result_out_of_range) return std::nullopt;

    // Out of range: decide between overflow and underflow from the decimal magnitude of the literal.
    const size_t exponentAt = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, exponentAt);
    int64_t exponent = 0;
    if (exponentAt != std::string_view::npos) {
        std::string_view exponentText = text.substr(exponentAt + 1);
        const bool negative = !exponentText.empty() && exponentText.front() == '-';
        if (!exponentText.empty() && (exponentText.front() == '+' || exponentText.front() == '-'))
            exponentText.remove_prefix(1);
        const auto parsed =
            std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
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
        magnitude = i < integerDigits ? static_cast<int64_t>(integerDigits - i) - 1
                                      : -static_cast<int64_t>(i - integerDigits);
    }
    if (!found) return 0.0;
    return magnitude + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

} // namespace

DSLParser::DSLParser(std::vector<DSLToken> tokens)
    : tokens_(std::move(tokens)) {
    if (tokens_.empty() || tokens_.back().kind != DSLToken::Kind::eof) {
        const int64_t end = tokens_.empty() ? 0 : tokens_.back().span.end;
        tokens_.push_back({DSLToken::Kind::eof, {}, DSLSpan::point(end)});
    }
}

DSLProgram DSLParser::parse(std::string_view text) {
    DSLParser parser(DSLLexer::tokenize(text));
    return parser.parseProgram();
}

const DSLToken& DSLParser::peek(size_t ahead) const {
    const size_t index = pos_ + ahead;
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
}

void DSLParser::advance() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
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
    DSLToken token = current();
    advance();
    return token;
}

std::string DSLParser::describe(const DSLToken& token) {
    switch (token.kind) {
    case DSLToken::Kind::identifier:
    case DSLToken::Kind::number:
        return "'" + token.text + "'";
    case DSLToken::Kind::eof:
        return "end of input";
    case DSLToken::Kind::newline:
        return "end of line";
    default:
        return "'" + std::string(dslTokenSymbol(token.kind)) + "'";
    }
}

void DSLParser::checkDepth(int64_t depth) const {
    if (depth > dslMaxNestingDepth) throw DSLParseError(DSLParseError::Kind::tooDeeplyNested, current().span);
}

DSLProgram DSLParser::parseProgram() {
    DSLProgram program;
    while (current().kind != DSLToken::Kind::eof) {
        if (match(DSLToken::Kind::newline)) continue;
        program.statements.push_back(parseStatement());
        if (current().kind == DSLToken::Kind::eof) break;
        if (!match(DSLToken::Kind::newline))
            throw DSLParseError(DSLParseError::Kind::expected, current().span, "end of line",
                                describe(current()));
    }
    return program;
}

DSLProgram::Statement DSLParser::parseStatement() {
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
    while (current().kind == DSLToken::Kind::plus || current().kind == DSLToken::Kind::minus) {
        const DSLToken op = current();
        advance();
        DSLExpr rhs = parseTerm(depth);
        result =
            makeBinary(op.kind == DSLToken::Kind::plus ? DSLExpr::BinaryOp::add : DSLExpr::BinaryOp::subtract,
                       std::move(result), std::move(rhs));
    }
    return result;
}

DSLExpr DSLParser::parseTerm(int64_t depth) {
    DSLExpr result = parseUnary(depth);
    while (current().kind == DSLToken::Kind::star || current().kind == DSLToken::Kind::slash) {
        const DSLToken op = current();
        advance();
        DSLExpr rhs = parseUnary(depth);
        result = makeBinary(op.kind == DSLToken::Kind::star ? DSLExpr::BinaryOp::multiply
                                                            : DSLExpr::BinaryOp::divide,
                            std::move(result), std::move(rhs));
    }
    return result;
}

DSLExpr DSLParser::parseUnary(int64_t depth) {
    checkDepth(depth);
    const DSLToken token = current();
    switch (token.kind) {
    case DSLToken::Kind::identifier:
        if (peek(1).kind == DSLToken::Kind::leftParen || peek(1).kind == DSLToken::Kind::dot)
            return parseCall(depth);
        advance();
        return DSLExpr::reference(token.text, token.span);
    case DSLToken::Kind::number: {
        advance();
        std::string digits;
        digits.reserve(token.text.size());
        for (char c : token.text)
            if (c != '_') digits.push_back(c);
        const std::optional<double> value = readLiteral(digits);
        if (!value) throw DSLParseError(DSLParseError::Kind::invalidNumber, token.span, token.text);
        return DSLExpr::number(*value, token.span);
    }
    case DSLToken::Kind::leftParen: {
        advance();
        DSLExpr inner = parseExpression(depth + 1);
        if (!match(DSLToken::Kind::rightParen))
            throw DSLParseError(DSLParseError::Kind::unclosedParen, token.span);
        return inner;
    }
    case DSLToken::Kind::minus: {
        advance();
        DSLExpr operand = parseUnary(depth + 1);
        const DSLSpan span{token.span.start, operand.span().end};
        if (operand.kind() == DSLExpr::Kind::number) return DSLExpr::number(-operand.numberValue(), span);
        return DSLExpr::binary(DSLExpr::BinaryOp::subtract,
                               DSLExpr::number(0, DSLSpan::point(token.span.start)), std::move(operand),
                               span);
    }
    default:
        throw DSLParseError(DSLParseError::Kind::expected, token.span, "a number, name, or '('",
                            describe(token));
    }
}

DSLExpr DSLParser::parseCall(int64_t depth) {
    const DSLToken name = current();
    advance();
    std::optional<DSLRate> rate;
    if (match(DSLToken::Kind::dot)) {
        const DSLToken rateToken = expect(DSLToken::Kind::identifier, "'Audio' or 'Control'");
        if (rateToken.text == "Audio")
            rate = DSLRate::audio;
        else if (rateToken.text == "Control")
            rate = DSLRate::control;
        else
            throw DSLParseError(DSLParseError::Kind::invalidRate, rateToken.span, rateToken.text);
    }
    const DSLToken open = expect(DSLToken::Kind::leftParen, "(");
    std::vector<DSLExpr::Argument> arguments;
    if (current().kind != DSLToken::Kind::rightParen) {
        do {
            arguments.push_back(parseArgument(depth + 1));
        } while (match(DSLToken::Kind::comma));
    }
    if (current().kind != DSLToken::Kind::rightParen)
        throw DSLParseError(DSLParseError::Kind::unclosedParen, open.span);
    const DSLSpan span{name.span.start, current().span.end};
    advance();
    return DSLExpr::call(name.text, rate, std::move(arguments), span);
}

DSLExpr::Argument DSLParser::parseArgument(int64_t depth) {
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

DSLExpr DSLParser::makeBinary(DSLExpr::BinaryOp op, DSLExpr lhs, DSLExpr rhs) {
    const DSLSpan span{lhs.span().start, rhs.span().end};
    if (lhs.kind() == DSLExpr::Kind::number && rhs.kind() == DSLExpr::Kind::number &&
        !(op == DSLExpr::BinaryOp::divide && rhs.numberValue() == 0)) {
        const double a = lhs.numberValue();
        const double b = rhs.numberValue();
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
    return DSLExpr::binary(op, std::move(lhs), std::move(rhs), span);
}

} // namespace QuenmoorLiveCompile
