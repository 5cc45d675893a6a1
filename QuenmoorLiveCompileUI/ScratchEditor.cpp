#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"

#include "QuenmoorLiveCompileUI/ScratchLineNumberGutter.hpp"
#include "QuenmoorLiveCompileUI/ScratchSyntaxHighlighter.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QStringListModel>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace QuenmoorLiveCompileUI {

ScratchEditor::ScratchEditor(ScratchEditorValue value, std::function<void(const QString&)> setText,
                             RequestCompletions requestCompletions,
                             std::function<void(const QString&)> onSelectionChanged, QWidget* parent)
    : QObject(parent)
    , value_(std::move(value))
    , setText_(std::move(setText))
    , requestCompletions_(std::move(requestCompletions))
    , onSelectionChanged_(std::move(onSelectionChanged)) {
    textView_ = new ScratchTextView(parent);
    textView_->setFrameShape(QFrame::NoFrame);
    textView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    textView_->setUndoRedoEnabled(true);
    textView_->setSideMargins(sideInset, sideInset - static_cast<int>(value_.editorInset));
    textView_->document()->setDocumentMargin(value_.editorInset);
    // The strips beside the text (the gutter's and the right inset) in the text's own background.
    textView_->setBackgroundRole(QPalette::Base);
    textView_->setAutoFillBackground(true);

    gutter_ = new ScratchLineNumberGutter(textView_);
    textView_->setGutter(gutter_);

    QPointer<ScratchEditor> self(this);
    textView_->onManualComplete = [self] {
        if (self != nullptr && self->textView_ != nullptr) self->beginCompletionRequest();
    };

    completionModel_ = new QStringListModel(this);
    completer_ = new QCompleter(completionModel_, this);
    completer_->setWidget(textView_);
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer_->setCaseSensitivity(Qt::CaseSensitive);
    connect(completer_, qOverload<const QString&>(&QCompleter::activated), this,
            [this](const QString& text) { insertCompletion(text); });
    textView_->isCompletionPopupVisible = [self] {
        return self != nullptr && self->completer_ != nullptr && self->completer_->popup()->isVisible();
    };

    highlightTimer_.setSingleShot(true);
    highlightTimer_.setInterval(highlightDelayMs);
    connect(&highlightTimer_, &QTimer::timeout, this, [this] { applyHighlight(false); });

    // Configured once: font, tabs, wrapping, then the text, coloured at once.
    const QFont font = editorFont(value_.fontSize);
    applyFont(font);
    applyWrapping();
    lastWraps_.reset();
    replaceText(value_.text, false);

    connect(textView_, &QPlainTextEdit::textChanged, this, [this] { textDidChange(); });
    connect(textView_, &QPlainTextEdit::selectionChanged, this, [this] { selectionDidChange(); });
    connect(textView_, &QPlainTextEdit::cursorPositionChanged, this, [this] { selectionDidChange(); });
}

ScratchEditor::~ScratchEditor() = default;

QFont ScratchEditor::editorFont(double fontSize) const {
    QFont font = scratchFixedFont(fontSize);
    if (!textView_->shapesText()) font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

void ScratchEditor::applyFont(const QFont& font) {
    appliedFontSize_ = value_.fontSize;
    textView_->setFont(font);
    textView_->document()->setDefaultFont(font);
    // The tab width is a number of spaces of the editor font.
    textView_->setTabStopDistance(QFontMetricsF(font).horizontalAdvance(QChar(u' ')) * value_.tabSpaces);
}

bool ScratchEditor::wrapsNow() const {
    return textView_->lineWrapMode() == QPlainTextEdit::WidgetWidth;
}

namespace {

/// Whether a line is longer than `bound`. The layouts of such lines keep their shaped glyphs: Qt throws
/// them away after laying a line out, and the caret's every blink (which asks where the caret is on the
/// line and draws it) then shaped the whole line again, some 0.6 s of CPU for a 1 MB line.
bool hasLineLongerThan(const QTextDocument& document, int bound) {
    bool found = false;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        if (block.length() - 1 > bound) {
            found = true;
            if (QTextLayout* layout = block.layout(); layout != nullptr && !layout->cacheEnabled())
                layout->setCacheEnabled(true);
        }
    return found;
}

} // namespace

void ScratchEditor::applyWrapping() {
    const bool longLines = hasLineLongerThan(*textView_->document(), longestWrappedLine);
    // Shaping first: a change of either lays the text out again, and the long line is cheaper unshaped.
    textView_->setShapesText(!longLines);
    const bool wraps = value_.wrapsLines && !longLines;
    if (wraps == wrapsNow() &&
        textView_->horizontalScrollBarPolicy() == (wraps ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded))
        return;
    if (wraps) {
        textView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        textView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    } else {
        textView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        textView_->setLineWrapMode(QPlainTextEdit::NoWrap);
    }
    textView_->viewport()->update();
}

void ScratchEditor::setHighlighter(QSyntaxHighlighter* highlighter) {
    if (highlighter_ == highlighter) return;
    delete highlighter_;
    highlighter_ = highlighter;
    if (highlighter_ != nullptr) {
        highlighter_->setParent(this);
        highlighter_->setDocument(textView_->document());
        highlighter_->rehighlight();
    }
}

void ScratchEditor::applyHighlight(bool everyBlock) {
    highlightTimer_.stop();
    if (highlighter_ == nullptr) return;
    // After edits the scratchpad's own colouring touches only the lines whose colours changed.
    if (auto* colours = qobject_cast<ScratchSyntaxHighlighter*>(highlighter_);
        colours != nullptr && !everyBlock)
        colours->recolourChangedBlocks();
    else
        highlighter_->rehighlight();
}

void ScratchEditor::replaceText(const QString& text, bool keepUndo) {
    // A list offered for the text that goes away (a file opened, the starter text, a format) would insert
    // its item into the new one: it closes, and a reply still on its way is dropped.
    ++completionGeneration_;
    if (completer_ != nullptr) completer_->popup()->hide();
    // Wrapping and shaping off before a line too long for them is laid out.
    if (longestLineLength(text) > longestWrappedLine) textView_->layOutForLongLines();
    replacing_ = true;
    if (keepUndo) {
        // One step of the undo history, so that Ctrl+Z brings back the text a format or a load replaced.
        QTextCursor cursor(textView_->document());
        cursor.beginEditBlock();
        cursor.select(QTextCursor::Document);
        cursor.insertText(text);
        cursor.endEditBlock();
    } else {
        textView_->setPlainText(text);
    }
    value_.text = textView_->bufferText();
    replacing_ = false;
    applyHighlight(false);
    if (gutter_ != nullptr) gutter_->refresh();
}

void ScratchEditor::update(ScratchEditorValue value) {
    if (textView_ == nullptr) {
        value_ = std::move(value);
        return;
    }
    // A NaN on either side counts as a change.
    const bool fontChanged = !(appliedFontSize_ == value.fontSize);
    const bool wrapsChanged = !lastWraps_.has_value() || *lastWraps_ != value.wrapsLines;
    lastWraps_ = value.wrapsLines;
    const bool textEqual = textView_->bufferText() == value.text;
    value_ = std::move(value);
    if (!fontChanged && !wrapsChanged && textEqual) return;

    if (fontChanged) applyFont(editorFont(value_.fontSize));
    applyWrapping();
    if (textEqual) {
        if (fontChanged) applyHighlight(true);
    } else {
        replaceText(value_.text, true);
    }
}

void ScratchEditor::setHighlightDelay(std::chrono::milliseconds delay) {
    highlightTimer_.setInterval(static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, std::numeric_limits<int>::max())));
}

void ScratchEditor::textDidChange() {
    if (textView_ == nullptr) return;
    // Before anything lays the text out again: a line too long to wrap turns wrapping off.
    applyWrapping();
    if (replacing_) return;
    const QString text = textView_->bufferText();
    // Recolouring also reports a change of the document; only a change of its text counts.
    if (text == value_.text) return;
    value_.text = text;
    if (setText_) setText_(text);
    highlightTimer_.start();
}

void ScratchEditor::selectionDidChange() {
    if (textView_ == nullptr) return;
    const QString selected = textView_->selectedBufferText();
    if (selected == lastSelectionPushed_) return;
    lastSelectionPushed_ = selected;
    // Delivered after the current event, as its own piece of main-thread work.
    auto report = onSelectionChanged_;
    if (report)
        QMetaObject::invokeMethod(
            this, [report, selected] { report(selected); }, Qt::QueuedConnection);
}

void ScratchEditor::beginCompletionRequest() {
    if (textView_ == nullptr || !requestCompletions_) return;
    const QTextCursor cursor = textView_->textCursor();
    if (cursor.hasSelection()) return;
    const int caret = cursor.position();
    const LineAndCharacter at = lineAndCharacter(textView_->bufferText(), caret);
    const int generation = ++completionGeneration_;
    QPointer<ScratchEditor> self(this);
    requestCompletions_(at.line, at.character,
                        [self, generation, caret](std::vector<QuenmoorLiveCompile::LSPCompletionItem> items) {
                            if (self == nullptr || self->textView_ == nullptr) return;
                            if (items.empty()) return;
                            if (generation != self->completionGeneration_) return;
                            const QTextCursor now = self->textView_->textCursor();
                            if (now.hasSelection() || now.position() != caret) return;
                            QStringList strings;
                            for (const auto& item : items)
                                strings.push_back(QString::fromStdString(item.insertText));
                            self->completionStrings_ = strings;
                            self->completionModel_->setStringList(strings);
                            QRect at = self->textView_->cursorRect();
                            at.setWidth(std::max(240, self->completer_->popup()->sizeHintForColumn(0) + 24));
                            self->completer_->complete(at);
                            // The first item is chosen, so that Return takes it at once.
                            self->completer_->popup()->setCurrentIndex(
                                self->completer_->completionModel()->index(0, 0));
                        });
}

void ScratchEditor::insertCompletion(const QString& insertText) {
    if (textView_ == nullptr) return;
    QTextCursor cursor = textView_->textCursor();
    if (cursor.hasSelection()) return;
    const int caret = cursor.position();
    cursor.setPosition(textView_->partialWordStart());
    cursor.setPosition(caret, QTextCursor::KeepAnchor);
    cursor.insertText(insertText);
    textView_->setTextCursor(cursor);
}

} // namespace QuenmoorLiveCompileUI
