#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include "QuenmoorLiveCompileUI/ScratchLineNumberGutter.hpp"

#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace QuenmoorLiveCompileUI {

namespace {

bool isPartialWordUnit(QChar unit) {
    const char16_t c = unit.unicode();
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
}

/// Paragraph and line separators of the document as line feeds.
QString withLineFeeds(QString text) {
    text.replace(QChar::ParagraphSeparator, QChar(u'\n'));
    text.replace(QChar::LineSeparator, QChar(u'\n'));
    return text;
}

} // namespace

ScratchTextView::ScratchTextView(QWidget* parent)
    : QPlainTextEdit(parent) {}

void ScratchTextView::setGutter(ScratchLineNumberGutter* gutter) {
    gutter_ = gutter;
    if (gutter_ != nullptr) gutter_->followTextView();
}

int ScratchTextView::partialWordStart() const {
    const QTextCursor cursor = textCursor();
    const int caret = cursor.position();
    if (cursor.hasSelection()) return caret;
    const QString text = bufferText();
    if (caret > text.size()) return caret;
    int start = caret;
    while (start > 0 && isPartialWordUnit(text.at(start - 1)))
        --start;
    return start;
}

QString ScratchTextView::bufferText() const {
    return withLineFeeds(document()->toRawText());
}

QString ScratchTextView::selectedBufferText() const {
    return withLineFeeds(textCursor().selectedText());
}

void ScratchTextView::showCompletions() {
    if (onManualComplete) onManualComplete();
}

bool ScratchTextView::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // Not accepting the override lets the window's shortcut fire instead of the editor's binding.
        auto* key = static_cast<QKeyEvent*>(event);
        const QKeySequence pressed(key->keyCombination());
        for (const QKeySequence& shortcut : windowShortcuts_) {
            if (shortcut.matches(pressed) == QKeySequence::ExactMatch) {
                event->ignore();
                return true;
            }
        }
    }
    return QPlainTextEdit::event(event);
}

void ScratchTextView::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool escape =
        event->key() == Qt::Key_Escape && (modifiers == Qt::NoModifier || modifiers == Qt::AltModifier);
    const bool f5 = event->key() == Qt::Key_F5 && modifiers == Qt::NoModifier;
    if (escape || f5) {
        if (onManualComplete) onManualComplete();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ScratchTextView::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    if (gutter_ != nullptr) gutter_->followTextView();
}

LineAndCharacter lineAndCharacter(const QString& text, int utf16Offset) {
    if (utf16Offset <= 0) return {0, 0};
    const int end = std::min<int>(utf16Offset, static_cast<int>(text.size()));
    LineAndCharacter position{0, 0};
    for (int i = 0; i < end; ++i) {
        if (text.at(i) == QChar(u'\n')) {
            ++position.line;
            position.character = 0;
        } else {
            ++position.character;
        }
    }
    return position;
}

} // namespace QuenmoorLiveCompileUI
