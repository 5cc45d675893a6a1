/*
 * Paints the strip of line numbers beside a text view. Signals from the text view lead to
 * refresh(), which only schedules a repaint; paintEvent() then fills the strip, draws the divider
 * and takes labels and rectangles from visibleNumbers(). That method walks the text blocks from
 * the first visible one and stops below the viewport, so a long document costs no more than its
 * visible part. Nothing is cached between paints, so an edit leaves no stale numbers behind.
 */
#include "QuenmoorLiveCompileUI/ScratchLineNumberGutter.hpp"

#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>

namespace QuenmoorLiveCompileUI {

ScratchLineNumberGutter::ScratchLineNumberGutter(ScratchTextView* textView)
    : QWidget(textView)
    , textView_(textView) {
    connect(textView, &QPlainTextEdit::updateRequest, this, [this] { refresh(); });
    connect(textView, &QPlainTextEdit::blockCountChanged, this, [this] { refresh(); });
    connect(textView, &QPlainTextEdit::textChanged, this, [this] { refresh(); });
    followTextView();
}

void ScratchLineNumberGutter::followTextView() {
    if (textView_ == nullptr) return;
    // The gutter is a child of the text view, so this rectangle, inside the view's frame, is
    // already in the coordinates setGeometry() expects.
    const QRect contents = textView_->contentsRect();
    setGeometry(contents.left(), contents.top(), gutterWidth, contents.height());
    refresh();
}

void ScratchLineNumberGutter::refresh() {
    // Qt merges several update() calls into one paint event, so one edit that fires more than one
    // of the connected signals does not paint once per signal.
    update();
}

QFont ScratchLineNumberGutter::numberFont() const {
    return scratchFixedFont(gutterFontSize);
}

std::vector<ScratchLineNumberGutter::DrawnNumber> ScratchLineNumberGutter::visibleNumbers() const {
    std::vector<DrawnNumber> numbers;
    if (textView_ == nullptr) return numbers;
    const QFontMetricsF metrics(numberFont());
    // The viewport's top edge in the gutter's coordinates.
    const double viewportTop = textView_->viewport()->geometry().top() - geometry().top();
    const double visibleHeight = textView_->viewport()->height();
    for (QTextBlock block = textView_->firstVisibleTextBlock(); block.isValid(); block = block.next()) {
        if (!block.isVisible()) continue;
        const QRectF geometry = textView_->visibleBlockGeometry(block);
        // Blocks come top to bottom, so none after this one can be in view.
        if (geometry.top() > visibleHeight) break;
        // A wrapped line is numbered once, on its first row.
        QRectF row(0, geometry.top(), 0, geometry.height());
        // Without laid-out lines the row stays the whole block's height.
        if (const QTextLayout* layout = block.layout(); layout != nullptr && layout->lineCount() > 0) {
            const QTextLine first = layout->lineAt(0);
            row = QRectF(0, geometry.top() + first.y(), 0, first.height());
        }
        const QString label = QString::number(block.blockNumber() + 1);
        const QSizeF size(metrics.horizontalAdvance(label), metrics.height());
        // With a width of 40 and an inset of 6, a label 14 wide starts at 20 and ends at 34.
        const double x = width() - size.width() - rightInset;
        const double y = viewportTop + row.top() + (row.height() - size.height()) * verticalCenterFraction;
        numbers.push_back({block.blockNumber() + 1, QRectF(QPointF(x, y), size)});
    }
    return numbers;
}

void ScratchLineNumberGutter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF bounds = rect();
    painter.fillRect(bounds, palette().color(QPalette::Window));
    // The divider is the strip's rightmost pixel column, centred dividerHalfPixel left of its right edge.
    const double x = width() - dividerHalfPixel;
    painter.fillRect(QRectF(x - 0.5, 0, 1, height()), palette().color(QPalette::Mid));
    if (textView_ == nullptr) return;
    painter.setFont(numberFont());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    for (const DrawnNumber& number : visibleNumbers())
        painter.drawText(number.rect, Qt::AlignRight | Qt::AlignVCenter, QString::number(number.number));
}

} // namespace QuenmoorLiveCompileUI
