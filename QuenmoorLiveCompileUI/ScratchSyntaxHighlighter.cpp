#include "QuenmoorLiveCompileUI/ScratchSyntaxHighlighter.hpp"

#include <QGuiApplication>
#include <QPalette>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>

namespace QuenmoorLiveCompileUI {

using Kind = ScratchCxxTokenizer::Kind;

ScratchSyntaxHighlighter::ScratchSyntaxHighlighter(QObject* parent)
    : QSyntaxHighlighter(parent) {}

ScratchSyntaxHighlighter::~ScratchSyntaxHighlighter() {
    // QSyntaxHighlighter's own destructor clears the colours, which is an edit this part of the object
    // must not see.
    if (editsDocument_ != nullptr) disconnect(editsDocument_, nullptr, this, nullptr);
}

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
    if (!tokensValid_ || tokensDocument_ != text || tokensRevision_ != text->revision()) {
        tokens_ = ScratchCxxTokenizer::tokenize(text->toPlainText(), language_);
        tokensDocument_ = text;
        tokensRevision_ = text->revision();
        tokensValid_ = true;
    }
    return tokens_;
}

ScratchSyntaxHighlighter::BlockColouring ScratchSyntaxHighlighter::colouring(const QTextBlock& block,
                                                                             int64_t blockLength) {
    const std::vector<ScratchCxxTokenizer::Token>& tokens = tokensOfDocument();
    const int64_t blockStart = block.position();
    const int64_t blockEnd = blockStart + blockLength;
    // The first token that ends after the block's start.
    auto token = std::lower_bound(
        tokens.begin(), tokens.end(), blockStart,
        [](const ScratchCxxTokenizer::Token& t, int64_t at) { return t.location + t.length <= at; });
    BlockColouring result;
    const bool coloured = blockLength <= longestColouredLine;
    for (; token != tokens.end() && token->location < blockEnd + 1; ++token) {
        const int64_t from = std::max(token->location, blockStart);
        const int64_t to = std::min(token->location + token->length, blockEnd);
        if (coloured && to > from) {
            const int start = static_cast<int>(from - blockStart);
            const int length = static_cast<int>(to - from);
            if (!result.ranges.empty() && result.ranges.back().kind == token->kind &&
                result.ranges.back().start + result.ranges.back().length == start)
                result.ranges.back().length += length;
            else
                result.ranges.push_back({start, length, token->kind});
        }
        // A token that runs on past this block's line break.
        if (token->location + token->length > blockEnd + 1 && token->location <= blockEnd)
            result.state = static_cast<int>(token->kind);
    }
    return result;
}

bool ScratchSyntaxHighlighter::keepsLongLineAsItIs(qsizetype length) const {
    const QTextDocument* textDocument = document();
    return length > longestColouredLine && tokensValid_ && textDocument != nullptr &&
           tokensDocument_ == textDocument && tokensRevision_ != textDocument->revision();
}

void ScratchSyntaxHighlighter::followEdits() {
    if (editsDocument_ != nullptr) disconnect(editsDocument_, nullptr, this, nullptr);
    editsDocument_ = document();
    // Qt's recolouring of an edit is a slot of QSyntaxHighlighter's private part, reached by its name; a
    // Qt without it keeps its own handling of edits, every key in a long line recolouring it.
    const int reformat = QSyntaxHighlighter::staticMetaObject.indexOfMethod("_q_reformatBlocks(int,int,int)");
    if (editsDocument_ == nullptr || reformat < 0) return;
    reformatBlocks_ = QSyntaxHighlighter::staticMetaObject.method(reformat);
    disconnect(editsDocument_, &QTextDocument::contentsChange, this, nullptr);
    connect(editsDocument_, &QTextDocument::contentsChange, this, &ScratchSyntaxHighlighter::documentEdited);
}

void ScratchSyntaxHighlighter::documentEdited(int from, int charsRemoved, int charsAdded) {
    QTextDocument* textDocument = document();
    if (textDocument == nullptr || textDocument != editsDocument_) return;
    // The blocks Qt would recolour: from the edit's first to the one after its end.
    const QTextBlock block = textDocument->findBlock(from);
    if (block.isValid() && block == textDocument->findBlock(from + charsAdded + (charsRemoved > 0 ? 1 : 0)) &&
        keepsLongLineAsItIs(block.length() - 1) && block.layout()->formats().isEmpty())
        return;
    reformatBlocks_.invoke(this, Qt::DirectConnection, Q_ARG(int, from), Q_ARG(int, charsRemoved),
                           Q_ARG(int, charsAdded));
}

void ScratchSyntaxHighlighter::highlightBlock(const QString& text) {
    if (document() != editsDocument_) followEdits();
    // Typing in a line too long to colour: its state is taken as it was, and the whole text is scanned
    // again only when the editor recolours after typing pauses, so that no key costs a scan of the
    // whole document.
    if (keepsLongLineAsItIs(text.size())) {
        setCurrentBlockState(currentBlockState());
        return;
    }
    const BlockColouring colours = colouring(currentBlock(), text.size());
    for (const BlockColouring::Range& range : colours.ranges)
        setFormat(range.start, range.length, format(range.kind));
    setCurrentBlockState(colours.state);
}

void ScratchSyntaxHighlighter::recolourChangedBlocks() {
    QTextDocument* text = document();
    if (text == nullptr) return;
    for (QTextBlock block = text->begin(); block.isValid(); block = block.next()) {
        const BlockColouring colours = colouring(block, block.length() - 1);
        const QList<QTextLayout::FormatRange> now = block.layout()->formats();
        bool same = colours.state == block.userState() && now.size() == qsizetype(colours.ranges.size());
        for (qsizetype i = 0; same && i < now.size(); ++i) {
            const BlockColouring::Range& range = colours.ranges[size_t(i)];
            same = now[i].start == range.start && now[i].length == range.length &&
                   now[i].format == format(range.kind);
        }
        if (!same) rehighlightBlock(block);
    }
}

} // namespace QuenmoorLiveCompileUI
