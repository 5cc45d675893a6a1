#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchLineNumberGutter.hpp"

#include <algorithm>
#include <cmath>

#include <QFontDatabase>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace QuenmoorLiveCompileUI {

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
    return QuenmoorLiveCompileUI::partialWordStart(bufferText(), caret);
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
    if (isCompletionPopupVisible && isCompletionPopupVisible()) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            // Left to the completer, which forwarded the key here first.
            event->ignore();
            return;
        default:
            break;
        }
    }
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
    const int end = std::min(utf16Offset, static_cast<int>(text.size()));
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

int partialWordStart(const QString& text, int caret) {
    int start = std::clamp(caret, 0, static_cast<int>(text.size()));
    const auto isWordUnit = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
    };
    while (start > 0 && isWordUnit(text.at(start - 1).unicode()))
        --start;
    return start;
}

QString withLineFeeds(QString text) {
    text.replace(QChar::ParagraphSeparator, QChar(u'\n'));
    text.replace(QChar::LineSeparator, QChar(u'\n'));
    return text;
}

QFont scratchFixedFont(double size) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (std::isfinite(size) && size > 0) font.setPointSizeF(size * 72.0 / 96.0);
    font.setWeight(QFont::Normal);
    return font;
}

int longestLineLength(const QString& text) {
    int longest = 0;
    int current = 0;
    for (const QChar c : text) {
        if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator) {
            longest = std::max(longest, current);
            current = 0;
        } else {
            ++current;
        }
    }
    return std::max(longest, current);
}

void ScratchTextView::insertFromMimeData(const QMimeData* source) {
    if (source != nullptr && source->hasText() &&
        longestLineLength(source->text()) > ScratchEditor::longestWrappedLine) {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setLineWrapMode(QPlainTextEdit::NoWrap);
    }
    QPlainTextEdit::insertFromMimeData(source);
}

} // namespace QuenmoorLiveCompileUI
