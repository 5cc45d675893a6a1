#pragma once

// The scratchpad's text area: a plain-text editor over UTF-16 text, so that positions, selections and the
// completion position are counted in the units the language server and the tokenizer use.
//
// Keys: Escape, F5 and Alt+Escape ask for completions (onManualComplete) while no list shows (Escape closes a
// showing one), as does the Edit menu's "Show
// Completions" (Ctrl+Space) through showCompletions(). The window's own shortcuts (Run, Kill All Sound, Run
// Selection, ...) win over the editor's X11 key bindings that share their keys (Ctrl+K deletes to the end of
// the line and Ctrl+E moves to it there): setWindowShortcuts() names them.
//
// A line too long to wrap (ScratchEditor::longestWrappedLine) is drawn from the part of it that shows: Qt
// draws every glyph of a line, clipped, which for a line of a megabyte is some 45 ms at every key and caret
// blink. Lines with right-to-left text, colours, input-method text or the overwrite caret are left to Qt.

#include <QAbstractTextDocumentLayout>
#include <QKeySequence>
#include <QList>
#include <QPlainTextEdit>
#include <QTextBlock>

#include <functional>

class QPainter;

namespace QuenmoorLiveCompileUI {

/// The length of the longest line of `text` in UTF-16 units (any line or paragraph break ends a line).
int longestLineLength(const QString& text);

class ScratchLineNumberGutter;

class ScratchTextView : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit ScratchTextView(QWidget* parent = nullptr);

    /// Called by the completion keys; nothing while it is empty.
    std::function<void()> onManualComplete;
    /// Whether the completion list is showing: then Return, Enter and Tab choose from it and Escape closes
    /// it (the list's completer handles them), instead of editing or asking again.
    std::function<bool()> isCompletionPopupVisible;

    /// The start of the partial word before the caret: the caret moved back over ASCII letters, digits and
    /// low lines. The caret itself when there is a selection.
    int partialWordStart() const;

    /// Keys that belong to the window's actions rather than to the editor's own bindings.
    void setWindowShortcuts(QList<QKeySequence> shortcuts) { windowShortcuts_ = std::move(shortcuts); }

    /// The buffer as the model holds it: lines joined by line feeds (the document's paragraph and line
    /// separators become "\n"), everything else as typed.
    QString bufferText() const;
    /// The selected text with line feeds for line breaks; empty without a selection.
    QString selectedBufferText() const;

    /// Whether the text's characters are shaped (ligatures, kerning, marks placed by the font's rules).
    /// The editor turns shaping off while a line too long to wrap is there: Qt shapes a line again at each
    /// key in it, a fifth of the cost of the key for a line of a megabyte. Scripts that need shaping to be
    /// legible are shaped all the same.
    bool shapesText() const { return !(font().styleStrategy() & QFont::PreferNoShaping); }
    void setShapesText(bool shapes);
    /// Neither wraps nor shapes, for a text with a line too long for either.
    void layOutForLongLines();

    /// The strips left and right of the text: the gutter's on the left.
    void setSideMargins(int left, int right) { setViewportMargins(left, 0, right, 0); }

    ScratchLineNumberGutter* gutter() const { return gutter_; }
    void setGutter(ScratchLineNumberGutter* gutter);

    // The layout queries the gutter draws from.
    QTextBlock firstVisibleTextBlock() const { return firstVisibleBlock(); }
    QRectF visibleBlockGeometry(const QTextBlock& block) const {
        return blockBoundingGeometry(block).translated(contentOffset());
    }

public slots:
    /// The Edit menu's "Show Completions".
    void showCompletions();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    /// A paste that brings a line longer than ScratchEditor::longestWrappedLine turns wrapping and shaping
    /// off before the text is laid out, not after (see ScratchEditor).
    void insertFromMimeData(const QMimeData* source) override;

private:
    /// Whether `block` is drawn from its visible part (see the header comment).
    bool drawsVisiblePartOnly(const QTextBlock& block) const;
    /// Draws the part of a long line's block inside `clip`; `offset` is the block's top left.
    void drawVisiblePart(QPainter& painter, const QTextBlock& block, const QPointF& offset,
                         const QRectF& clip, const QAbstractTextDocumentLayout::PaintContext& context) const;
    /// Draws the part of a block inside `clip` as Qt draws it.
    void drawBlock(QPainter& painter, const QTextBlock& block, const QPointF& offset, const QRectF& clip,
                   const QAbstractTextDocumentLayout::PaintContext& context) const;
    /// Whether the caret is drawn (an editable or keyboard-selectable text).
    bool showsCaret() const;

    /// Whether a block's text has right-to-left characters, for the block and revision it was found for.
    struct RightToLeftScan {
        int blockNumber = -1;
        int revision = -1;
        bool found = false;
    };
    mutable RightToLeftScan rightToLeftScan_;
    QList<QKeySequence> windowShortcuts_;
    ScratchLineNumberGutter* gutter_ = nullptr;
};

/// A zero-based line and UTF-16 character.
struct LineAndCharacter {
    int line;
    int character;
    friend bool operator==(const LineAndCharacter&, const LineAndCharacter&) = default;
};

/// The line and character of `utf16Offset` in `text`: (0, 0) for an offset of 0 or less; an offset past the
/// end gives the end. Only line feeds end lines (a carriage return counts as a character), and a character
/// outside the Basic Multilingual Plane counts two.
LineAndCharacter lineAndCharacter(const QString& text, int utf16Offset);

/// The start of the partial word that ends at `caret` (clamped into the text): back over ASCII letters,
/// digits and low lines; a non-ASCII letter ends it.
int partialWordStart(const QString& text, int caret);

/// Editor text as the buffer holds it: the document's paragraph and line separators (U+2029, U+2028) become
/// line feeds.
QString withLineFeeds(QString text);

/// Lets the process reuse large blocks of memory it frees instead of returning them to the system at once.
/// Qt lays a line out in one zeroed buffer of some 40 bytes per character, which it frees when the line
/// changes; the C library maps a buffer over 32 MB (a line of about 800,000 characters) fresh from the system
/// at every key and unmaps it after, and the page faults of zeroing fresh pages cost more than the layout
/// itself (0.12 s a key for a line of a megabyte). Up to 128 MB of freed memory stays with the process. The
/// program calls it once at start, before other threads run.
void reuseFreedLayoutMemory();

/// The system's fixed-pitch font, regular weight, `size` design points high. The window's sizes are design
/// points of 1/96 inch (a pixel at the usual resolution), so 13 is a 13-pixel font, not a 13-point one.
QFont scratchFixedFont(double size);

} // namespace QuenmoorLiveCompileUI
