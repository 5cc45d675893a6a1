#pragma once

// Colours the editor's document with ScratchCxxTokenizer's tokens: the whole text is scanned once per
// document revision, and each block takes the formats of the tokens that overlap it, so that a comment or
// string opened on one line colours the lines after it. A block's state records which kind of token runs
// past its end, so that a change there recolours the following blocks. Typing in a line too long to colour
// does not scan the text at each key: that line keeps its state until the editor recolours the changed
// blocks after typing pauses; such a key does not even go through QSyntaxHighlighter's recolouring of the
// line, which copies the line and makes and compares a format per character of it. The formats are the
// highlighter's own layer: they enter neither the text nor the undo history.

#include "QuenmoorLiveCompileUI/ScratchCxxTokenizer.hpp"

#include <QColor>
#include <QMetaMethod>
#include <QPointer>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextCharFormat>

#include <vector>

namespace QuenmoorLiveCompileUI {

class ScratchSyntaxHighlighter : public QSyntaxHighlighter {
    Q_OBJECT

public:
    explicit ScratchSyntaxHighlighter(QObject* parent = nullptr);
    /// Hands the document's edits back before QSyntaxHighlighter lets go of the document. The highlighter
    /// colours one document for its life (ScratchEditor makes one per document).
    ~ScratchSyntaxHighlighter() override;

    ScratchCxxTokenizer::Language language() const noexcept { return language_; }
    /// Recolours the whole document when the language changes.
    void setLanguage(ScratchCxxTokenizer::Language language);

    /// The colour of a kind, lighter when `dark` (a palette whose base colour is dark).
    static QColor colour(ScratchCxxTokenizer::Kind kind, bool dark);
    /// The format a kind is drawn with (its colour for the current application palette).
    static QTextCharFormat format(ScratchCxxTokenizer::Kind kind);
    /// Lines longer than this (UTF-16 units) are left uncoloured: every coloured token is a format range
    /// that Qt's text layout of the line walks again and again, which made a pasted 700 KB line take
    /// minutes. A token running on past such a line still colours the lines after it.
    static constexpr int longestColouredLine = 4000;

    /// Recolours the blocks whose colours or state the current text changes, and only those. Qt takes
    /// every block recoloured as changed, lays it out again and throws away the layout of the block after
    /// it too, which for a line of a megabyte is a fifth of a second, and a whole recolouring re-applies
    /// the colours of every coloured block.
    void recolourChangedBlocks();

protected:
    void highlightBlock(const QString& text) override;

private:
    /// A block's colours, as Qt keeps them (adjacent ranges of one kind merged), and its state.
    struct BlockColouring {
        struct Range {
            int start = 0;
            int length = 0;
            ScratchCxxTokenizer::Kind kind = ScratchCxxTokenizer::Kind::keyword;
        };
        std::vector<Range> ranges;
        int state = -1;
    };

    /// Whether a line of `length` keeps its state and stays uncoloured as it is, rather than being
    /// coloured from the tokens, which would take a scan of the whole text (typing in a line too long
    /// to colour, before the editor recolours).
    bool keepsLongLineAsItIs(qsizetype length) const;
    /// Takes the document's edits over from QSyntaxHighlighter (see documentEdited); while Qt has no
    /// recolouring of an edit to hand them on to, it keeps them.
    void followEdits();
    /// An edit of the document: recoloured as QSyntaxHighlighter does, unless it was within a line that
    /// keeps its state and colours (keepsLongLineAsItIs) and Qt's recolouring would change nothing.
    void documentEdited(int from, int charsRemoved, int charsAdded);

    const std::vector<ScratchCxxTokenizer::Token>& tokensOfDocument();
    BlockColouring colouring(const QTextBlock& block, int64_t blockLength);

    ScratchCxxTokenizer::Language language_ = ScratchCxxTokenizer::Language::cpp;
    std::vector<ScratchCxxTokenizer::Token> tokens_;
    /// The document and its revision the tokens were scanned from.
    const QTextDocument* tokensDocument_ = nullptr;
    int tokensRevision_ = -1;
    bool tokensValid_ = false;
    /// The document whose edits this highlighter takes, and Qt's recolouring of an edit.
    QPointer<QTextDocument> editsDocument_;
    QMetaMethod reformatBlocks_;
};

} // namespace QuenmoorLiveCompileUI
