#include "QuenmoorLiveCompileUI/ScratchSyntaxHighlighter.hpp"

#include <QGuiApplication>
#include <QPalette>
#include <QTextDocument>

#include <algorithm>

namespace QuenmoorLiveCompileUI {

using Kind = ScratchCxxTokenizer::Kind;

ScratchSyntaxHighlighter::ScratchSyntaxHighlighter(QObject* parent)
    : QSyntaxHighlighter(parent) {}

void ScratchSyntaxHighlighter::setLanguage(ScratchCxxTokenizer::Language language) {
    if (language == language_) return;
    language_ = language;
    tokensValid_ = false;
    rehighlight();
}

QColor ScratchSyntaxHighlighter::colour(Kind kind, bool dark) {
    switch (kind) {
    case Kind::keyword:
        return dark ? QColor(255, 122, 178) : QColor(173, 61, 164); // pink
    case Kind::type:
        return dark ? QColor(208, 168, 255) : QColor(112, 61, 170); // purple
    case Kind::string:
        return dark ? QColor(255, 129, 112) : QColor(196, 26, 22); // red
    case Kind::number:
        return dark ? QColor(217, 201, 124) : QColor(28, 0, 207); // blue (yellow on dark)
    case Kind::comment:
        return dark ? QColor(127, 200, 109) : QColor(0, 116, 0); // green
    }
    return {};
}

QTextCharFormat ScratchSyntaxHighlighter::format(Kind kind) {
    const QPalette palette = QGuiApplication::palette();
    const bool dark = palette.color(QPalette::Base).lightness() < 128;
    QTextCharFormat format;
    format.setForeground(colour(kind, dark));
    return format;
}

const std::vector<ScratchCxxTokenizer::Token>& ScratchSyntaxHighlighter::tokensOfDocument() {
    QTextDocument* text = document();
    if (text == nullptr) {
        tokens_.clear();
        return tokens_;
    }
    if (!tokensValid_ || tokensRevision_ != text->revision()) {
        tokens_ = ScratchCxxTokenizer::tokenize(text->toPlainText(), language_);
        tokensRevision_ = text->revision();
        tokensValid_ = true;
    }
    return tokens_;
}

void ScratchSyntaxHighlighter::highlightBlock(const QString& text) {
    const std::vector<ScratchCxxTokenizer::Token>& tokens = tokensOfDocument();
    const int64_t blockStart = currentBlock().position();
    const int64_t blockEnd = blockStart + text.size();
    // The first token that ends after the block's start.
    auto token = std::lower_bound(
        tokens.begin(), tokens.end(), blockStart,
        [](const ScratchCxxTokenizer::Token& t, int64_t at) { return t.location + t.length <= at; });
    int state = -1;
    const bool coloured = text.size() <= longestColouredLine;
    for (; token != tokens.end() && token->location < blockEnd + 1; ++token) {
        const int64_t from = std::max(token->location, blockStart);
        const int64_t to = std::min(token->location + token->length, blockEnd);
        if (coloured && to > from)
            setFormat(static_cast<int>(from - blockStart), static_cast<int>(to - from), format(token->kind));
        // A token that runs on past this block's line break.
        if (token->location + token->length > blockEnd + 1 && token->location <= blockEnd)
            state = static_cast<int>(token->kind);
    }
    setCurrentBlockState(state);
}

} // namespace QuenmoorLiveCompileUI
