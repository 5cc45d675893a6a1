#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchLineNumberGutter.hpp"

#include <algorithm>
#include <cmath>

#include <QFontDatabase>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <malloc.h>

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

void ScratchTextView::layOutForLongLines() {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setShapesText(false);
}

void ScratchTextView::setShapesText(bool shapes) {
    if (shapes == shapesText()) return;
    QFont changed = font();
    changed.setStyleStrategy(shapes ? QFont::PreferDefault : QFont::PreferNoShaping);
    setFont(changed);
    document()->setDefaultFont(changed);
}

namespace {

/// Whether `text` has a character that sets text right to left.
bool hasRightToLeftCharacter(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        // Nothing below Hebrew is right to left; most text ends the test here.
        if (c < 0x0590) continue;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
        switch (QChar::direction(c)) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirRLI:
            return true;
        default:
            break;
        }
    }
    return false;
}

} // namespace

bool ScratchTextView::drawsVisiblePartOnly(const QTextBlock& block) const {
    if (lineWrapMode() != QPlainTextEdit::NoWrap || overwriteMode()) return false;
    if (block.length() - 1 <= ScratchEditor::longestWrappedLine) return false;
    const QTextLayout* layout = block.layout();
    if (layout == nullptr || layout->lineCount() == 0 || !layout->formats().isEmpty() ||
        !layout->preeditAreaText().isEmpty() || block.blockFormat().background().style() != Qt::NoBrush)
        return false;
    // Found once per change of the block: the caret blinks and the view scrolls far more often.
    if (rightToLeftScan_.blockNumber != block.blockNumber() ||
        rightToLeftScan_.revision != block.revision()) {
        rightToLeftScan_ = {block.blockNumber(), block.revision(), hasRightToLeftCharacter(block.text())};
    }
    return !rightToLeftScan_.found;
}

void ScratchTextView::paintEvent(QPaintEvent* event) {
    // The long lines in view, each with its block's top left and the pixel rows it is drawn in.
    struct LongLine {
        QTextBlock block;
        QPointF offset;
        QRect rows;
    };
    std::vector<LongLine> longLines;
    const QRect viewportRect = viewport()->rect();
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        if (!block.isVisible()) continue;
        const QRectF geometry = visibleBlockGeometry(block);
        if (geometry.top() > viewportRect.bottom()) break;
        if (!drawsVisiblePartOnly(block)) continue;
        // Qt draws a block in any paint whose rows reach its bottom edge, inclusive: the row there, which
        // the next block starts in, is drawn here as well.
        const int top = static_cast<int>(std::floor(geometry.top()));
        const int bottom = static_cast<int>(std::floor(geometry.bottom()));
        longLines.push_back({block, geometry.topLeft(),
                             QRect(viewportRect.left(), top, viewportRect.width(), bottom - top + 1)});
    }
    if (longLines.empty()) {
        QPlainTextEdit::paintEvent(event);
        return;
    }
    // Qt draws every block it is asked to paint any part of: everything but the long lines' rows is left
    // to it, one rectangle at a time.
    QRegion rest = event->region();
    for (const LongLine& line : longLines)
        rest -= line.rows;
    for (const QRect& part : rest) {
        QPaintEvent partEvent(part);
        QPlainTextEdit::paintEvent(&partEvent);
    }
    const QAbstractTextDocumentLayout::PaintContext context = getPaintContext();
    QPainter painter(viewport());
    // Nothing right of the text's width and a caret, as Qt keeps the right margin clear of a selection.
    const double textRight =
        contentOffset().x() +
        std::max<double>(viewportRect.width(), document()->documentLayout()->documentSize().width()) -
        document()->documentMargin() + cursorWidth();
    QRect paintArea = event->rect();
    paintArea.setRight(std::min(paintArea.right(), static_cast<int>(textRight)));
    // The blocks above and below a long line that share its first or last row are drawn there too, in
    // Qt's order, top to bottom.
    const auto drawNeighbour = [&](const QTextBlock& neighbour, const QRect& rows) {
        if (!neighbour.isValid() || drawsVisiblePartOnly(neighbour)) return;
        const QRectF geometry = visibleBlockGeometry(neighbour);
        const QRect clip = rows.intersected(QRect(
            viewportRect.left(), static_cast<int>(std::floor(geometry.top())), viewportRect.width(),
            static_cast<int>(std::ceil(geometry.bottom())) - static_cast<int>(std::floor(geometry.top()))));
        if (!clip.isEmpty()) drawBlock(painter, neighbour, geometry.topLeft(), clip, context);
    };
    const auto visibleNeighbour = [](QTextBlock block, bool forward) {
        do
            block = forward ? block.next() : block.previous();
        while (block.isValid() && !block.isVisible());
        return block;
    };
    for (const LongLine& line : longLines) {
        const QRect clip = paintArea.intersected(line.rows);
        if (clip.isEmpty()) continue;
        drawNeighbour(visibleNeighbour(line.block, false), clip);
        drawVisiblePart(painter, line.block, line.offset, clip, context);
        drawNeighbour(visibleNeighbour(line.block, true), clip);
    }
}

void ScratchTextView::drawBlock(QPainter& painter, const QTextBlock& block, const QPointF& offset,
                                const QRectF& clip,
                                const QAbstractTextDocumentLayout::PaintContext& context) const {
    // As QPlainTextEdit draws a block: its selections, its text, its caret.
    const int blockStart = block.position();
    const int blockLength = block.length();
    QList<QTextLayout::FormatRange> selections;
    for (const QAbstractTextDocumentLayout::Selection& selection : context.selections) {
        const int start = selection.cursor.selectionStart() - blockStart;
        const int end = selection.cursor.selectionEnd() - blockStart;
        if (start < blockLength && end > 0 && end > start)
            selections.push_back({start, end - start, selection.format});
    }
    painter.save();
    painter.setClipRect(clip);
    if (const QBrush background = block.blockFormat().background(); background.style() != Qt::NoBrush)
        painter.fillRect(clip, background);
    painter.setPen(context.palette.text().color());
    block.layout()->draw(&painter, offset, selections, clip);
    if (showsCaret() && context.cursorPosition >= blockStart &&
        context.cursorPosition < blockStart + blockLength)
        block.layout()->drawCursor(&painter, offset, context.cursorPosition - blockStart, cursorWidth());
    painter.restore();
}

bool ScratchTextView::showsCaret() const {
    return !isReadOnly() || (textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

void ScratchTextView::drawVisiblePart(QPainter& painter, const QTextBlock& block, const QPointF& offset,
                                      const QRectF& clip,
                                      const QAbstractTextDocumentLayout::PaintContext& context) const {
    QTextLayout* layout = block.layout();
    const int blockStart = block.position();
    const int blockEnd = blockStart + block.length() - 1;
    painter.save();
    painter.setClipRect(clip);
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        const QRectF lineRect = line.rect().translated(offset);
        if (lineRect.bottom() < clip.top() || lineRect.top() > clip.bottom()) continue;
        const int lineStart = line.textStart();
        const int lineEnd = lineStart + line.textLength();
        // The characters in view and a few line heights more on each side, for glyphs that reach past
        // their advance. Where the character at an x is found only roughly (past tabs and wide
        // characters of another font), the range widens until its ends are out of view.
        const double slack = 4 * lineRect.height();
        const double left = clip.left() - offset.x() - slack;
        const double right = clip.right() + 1 - offset.x() + slack;
        constexpr int step = 32;
        int from = std::max(lineStart, line.xToCursor(left));
        while (from > lineStart && line.cursorToX(from) > left)
            from = std::max(lineStart, from - step);
        int to = std::min(lineEnd, line.xToCursor(right));
        while (to < lineEnd && line.cursorToX(to) < right)
            to = std::min(lineEnd, to + step);
        const auto drawText = [&](int start, int end) {
            if (end <= start) return;
            for (const QGlyphRun& run : line.glyphRuns(start, end - start))
                painter.drawGlyphRun(offset, run);
        };
        painter.setPen(context.palette.text().color());
        drawText(from, to);
        // Selections over the text: their background, and their text again in their own colour. As Qt
        // draws them: the pixels a selected part of the line touches, within the line's text; a line
        // selected whole, its text's extent; and a selection running on past the block's end, a quarter
        // of the line's height more.
        QRectF textExtent = line.naturalTextRect().translated(offset);
        textExtent.setBottom(std::ceil(textExtent.bottom()));
        const bool lastLine = i == layout->lineCount() - 1;
        // A block's last line counts its line break as one character more.
        const int lineLimit = lineEnd + (lastLine ? 1 : 0);
        for (const QAbstractTextDocumentLayout::Selection& selection : context.selections) {
            const int selectionStart = selection.cursor.selectionStart() - blockStart;
            const int selectionEnd = selection.cursor.selectionEnd() - blockStart;
            if (selectionEnd <= selectionStart || lineStart > selectionEnd || lineLimit <= selectionStart)
                continue;
            const bool endsInLine = selectionEnd < lineLimit;
            QRectF area;
            if (lineEnd > lineStart && (lineStart <= selectionStart || endsInLine)) {
                const int start = std::max({selectionStart, from, lineStart});
                const int end = std::min({selectionEnd, to, lineEnd});
                if (end > start) {
                    const double left = offset.x() + line.cursorToX(start);
                    const double right = offset.x() + line.cursorToX(end);
                    area = QRectF(QRectF(left, lineRect.top(), right - left, lineRect.height())
                                      .intersected(textExtent)
                                      .toAlignedRect());
                }
            } else {
                area = textExtent;
            }
            area = area.intersected(clip);
            const QRectF pastTheEnd = !endsInLine && lastLine
                                          ? QRectF(textExtent.right(), textExtent.top(),
                                                   textExtent.height() / 4, textExtent.height())
                                                .intersected(clip)
                                          : QRectF();
            if (selection.format.hasProperty(QTextFormat::BackgroundBrush)) {
                if (!area.isEmpty()) painter.fillRect(area, selection.format.background());
                if (!pastTheEnd.isEmpty()) painter.fillRect(pastTheEnd, selection.format.background());
            }
            if (!area.isEmpty() && selection.format.hasProperty(QTextFormat::ForegroundBrush)) {
                painter.save();
                painter.setClipRect(area, Qt::IntersectClip);
                painter.setPen(selection.format.foreground().color());
                drawText(from, to);
                painter.restore();
            }
        }
    }
    if (showsCaret() && context.cursorPosition >= blockStart && context.cursorPosition <= blockEnd)
        layout->drawCursor(&painter, offset, context.cursorPosition - blockStart, cursorWidth());
    painter.restore();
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

void reuseFreedLayoutMemory() {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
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
        longestLineLength(source->text()) > ScratchEditor::longestWrappedLine)
        layOutForLongLines();
    QPlainTextEdit::insertFromMimeData(source);
}

} // namespace QuenmoorLiveCompileUI
