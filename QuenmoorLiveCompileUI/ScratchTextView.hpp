#pragma once

// The scratchpad's text area: a plain-text editor over UTF-16 text, so that positions, selections and the
// completion position are counted in the units the language server and the tokenizer use.
//
// Keys: Escape, F5 and Alt+Escape ask for completions (onManualComplete) while no list shows (Escape closes a
// showing one), as does the Edit menu's "Show
// Completions" (Ctrl+Space) through showCompletions(). The window's own shortcuts (Run, Kill All Sound, Run
// Selection, ...) win over the editor's X11 key bindings that share their keys (Ctrl+K deletes to the end of
// the line and Ctrl+E moves to it there): setWindowShortcuts() names them.

#include <QKeySequence>
#include <QList>
#include <QPlainTextEdit>
#include <QTextBlock>

#include <functional>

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
    /// A paste that brings a line longer than ScratchEditor::longestWrappedLine turns wrapping off before
    /// the text is laid out, not after (see ScratchEditor).
    void insertFromMimeData(const QMimeData* source) override;

private:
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

/// The system's fixed-pitch font, regular weight, `size` design points high. The window's sizes are design
/// points of 1/96 inch (a pixel at the usual resolution), so 13 is a 13-pixel font, not a 13-point one.
QFont scratchFixedFont(double size);

} // namespace QuenmoorLiveCompileUI
