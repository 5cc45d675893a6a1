#pragma once

// The strip at the editor's left edge that numbers every logical line in view. It sits over the text view's
// 40-pixel left viewport margin, so it stays put while the text scrolls, and redraws whatever is visible:
// each line's number once, right-aligned 6 pixels from the divider and vertically centred on the line's first
// row (a wrapped line's continuation rows get none). An empty text shows 1; a text ending with a line feed
// shows the number of its empty last line. The numbers keep their 11-point font whatever the editor's size.
//
// It only reads the text view (its document, layout and scroll position); it holds it weakly and draws only
// its fill and divider once the text view is gone. Every draw recomputes the numbers from the layout.

#include <QPointer>
#include <QWidget>

#include <vector>

namespace QuenmoorLiveCompileUI {

class ScratchTextView;

class ScratchLineNumberGutter : public QWidget {
    Q_OBJECT

public:
    static constexpr int gutterWidth = 40;
    static constexpr double rightInset = 6;
    static constexpr double dividerHalfPixel = 0.5;
    static constexpr double gutterFontSize = 11;
    static constexpr double verticalCenterFraction = 0.5;

    /// One number as it is drawn: its text's rectangle in the gutter's coordinates.
    struct DrawnNumber {
        int number;
        QRectF rect;
    };

    /// A child of `textView`, placed over its left viewport margin and following its height. Redraws on
    /// scrolling, typing and resizing.
    explicit ScratchLineNumberGutter(ScratchTextView* textView);

    /// The numbers a draw would show now, top to bottom.
    std::vector<DrawnNumber> visibleNumbers() const;
    /// Places the gutter over the text view's left margin (the text view calls it when it is resized).
    void followTextView();

public slots:
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont numberFont() const;

    QPointer<ScratchTextView> textView_;
};

} // namespace QuenmoorLiveCompileUI
