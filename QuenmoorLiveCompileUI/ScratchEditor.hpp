#pragma once

// The scratchpad's editor: a ScratchTextView with the line-number gutter at its left edge, kept in step with
// the model's text without feedback loops, recoloured 45 ms after the last of a burst of edits, reporting its
// selection, and asking for completions on the completion keys and offering them in a popup list.
//
// The window's view makes one editor and calls update() with the model's text, font size and wrapping
// whenever one of them changes; the editor writes every edit back through `setText`. An update that finds
// the same text, font size and wrapping does nothing, which is what ends the round trip of an edit. A text
// that differs replaces the document's text as one undoable step and is coloured at once; a font change alone
// keeps the text and the selection and recolours at once; a wrapping change alone only re-lays out.
//
// Completions: the caret's zero-based line and UTF-16 character go to `requestCompletions`, whose reply may
// come later on the main thread. A reply is dropped when it is empty (the previous list stays for later),
// when a newer request was made, or when the caret moved or a selection was made meanwhile; otherwise its
// items' insert texts are offered as they come, unfiltered, and the chosen one replaces the partial word
// before the caret (ASCII letters, digits and low lines). With a selection the keys do nothing. A text
// replaced from outside closes the list and drops the replies still to come: they were for the old text.
//
// Main thread only.

#include "QuenmoorLiveCompile/LanguageServerClient.hpp"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

class QCompleter;
class QStringListModel;
class QSyntaxHighlighter;

namespace QuenmoorLiveCompileUI {

class ScratchLineNumberGutter;
class ScratchTextView;

/// What the window hands the editor on each update.
struct ScratchEditorValue {
    QString text;
    /// Design points (pixels at 96 dpi) of the fixed-pitch system font.
    double fontSize = 13.0;
    bool wrapsLines = true;
    /// The document's margin at the top and bottom, in pixels.
    double editorInset = 6;
    /// The tab width in spaces.
    double tabSpaces = 4;
};

class ScratchEditor : public QObject {
    Q_OBJECT

public:
    using CompletionReply = std::function<void(std::vector<QuenmoorLiveCompile::LSPCompletionItem>)>;
    using RequestCompletions = std::function<void(int line, int character, CompletionReply reply)>;

    /// How long the recolouring waits after an edit.
    static constexpr int highlightDelayMs = 45;
    /// While a line is longer than this (UTF-16 units) the editor does not wrap, whatever the setting: Qt
    /// breaks a wrapped line in time that grows with the square of its length. Such a line scrolls
    /// sideways instead. Nor does it shape the text then (see ScratchTextView::shapesText).
    static constexpr int longestWrappedLine = 4000;
    /// Whether lines are wrapped now: the setting, unless a line is too long to wrap.
    bool wrapsNow() const;
    /// The text view's viewport margins: the gutter's strip on the left, and as much on the right.
    static constexpr int sideInset = 40;

    /// `parent` owns the text view; the caller places textView() in its layout.
    ScratchEditor(ScratchEditorValue value, std::function<void(const QString&)> setText,
                  RequestCompletions requestCompletions,
                  std::function<void(const QString&)> onSelectionChanged, QWidget* parent);
    ~ScratchEditor() override;

    ScratchTextView* textView() const { return textView_; }
    ScratchLineNumberGutter* gutter() const { return gutter_; }

    /// Applies a new value (see the header comment).
    void update(ScratchEditorValue value);

    /// The colouring of the text: a highlighter over the text view's document, which the editor reruns
    /// after edits, font changes and replaced texts. The editor owns it.
    void setHighlighter(QSyntaxHighlighter* highlighter);
    QSyntaxHighlighter* highlighter() const { return highlighter_; }

    /// Asks for completions at the caret (the completion keys call it).
    void beginCompletionRequest();
    /// What the completion list offers (the last non-empty reply that was not dropped).
    const QStringList& completionStrings() const { return completionStrings_; }
    QCompleter* completer() const { return completer_; }
    /// Puts `insertText` in place of the partial word before the caret.
    void insertCompletion(const QString& insertText);

    /// True while a recolouring waits for its delay to pass.
    bool isHighlightPending() const { return highlightTimer_.isActive(); }
    /// How long the recolouring waits after an edit: highlightDelayMs unless set (a test holds it, or ends it
    /// at once). Set while a recolouring waits, it starts that wait again with the new delay.
    void setHighlightDelay(std::chrono::milliseconds delay);

private:
    QFont editorFont(double fontSize) const;
    void applyFont(const QFont& font);
    void applyWrapping();
    void replaceText(const QString& text, bool keepUndo);
    /// Recolours now; `everyBlock` recolours every block, not only those whose colours changed.
    void applyHighlight(bool everyBlock);
    void textDidChange();
    void selectionDidChange();

    ScratchEditorValue value_;
    std::function<void(const QString&)> setText_;
    RequestCompletions requestCompletions_;
    std::function<void(const QString&)> onSelectionChanged_;

    QPointer<ScratchTextView> textView_;
    ScratchLineNumberGutter* gutter_ = nullptr;
    QSyntaxHighlighter* highlighter_ = nullptr;
    QCompleter* completer_ = nullptr;
    QStringListModel* completionModel_ = nullptr;

    QStringList completionStrings_;
    int completionGeneration_ = 0;
    QTimer highlightTimer_;
    QString lastSelectionPushed_;
    std::optional<bool> lastWraps_;
    /// The font size last applied (NaN before the first).
    double appliedFontSize_ = std::numeric_limits<double>::quiet_NaN();
    /// Set while the editor itself replaces the document, so that the replacement is not written back.
    bool replacing_ = false;
};

} // namespace QuenmoorLiveCompileUI
