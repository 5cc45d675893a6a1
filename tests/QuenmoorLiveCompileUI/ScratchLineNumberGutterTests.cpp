// The line-number gutter: the numbers it draws for the lines in view, where it draws them, and its fill and
// divider.

#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchLineNumberGutter.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace QuenmoorLiveCompileUI;

namespace {

// Checks the line-number gutter by building a real editor offscreen or on screen and reading back
// what the gutter reports or paints. Each test first calls show(), which lays the editor out, and
// then reads visibleNumbers(), whose entries pair a number with the rectangle it is drawn in. The
// expected positions come from the text view's own block geometry and scroll state, so gutter and
// text are compared with each other. The last test grabs the gutter as an image and compares
// pixels with its palette.
class GutterTest : public ::testing::Test {
protected:
    // May be called repeatedly in one test: replacing the host deletes the earlier editor with it,
    // so pointers taken from that editor must not be kept across calls.
    void show(const QString& text, bool wraps = true, QSize size = QSize(400, 300)) {
        host = std::make_unique<QWidget>();
        host->resize(size);
        ScratchEditorValue value;
        value.text = text;
        value.wrapsLines = wraps;
        editor = new ScratchEditor(value, {}, {}, {}, host.get());
        editor->textView()->setGeometry(QRect(QPoint(0, 0), size));
        host->show();
        // Delivers the pending show and layout events, so the tests read settled geometry.
        QApplication::processEvents();
    }

    std::vector<int> numbers() const {
        std::vector<int> result;
        for (const auto& drawn : editor->gutter()->visibleNumbers())
            result.push_back(drawn.number);
        return result;
    }

    std::unique_ptr<QWidget> host;
    // Owned by host through Qt's parent link, so it is never deleted here.
    ScratchEditor* editor = nullptr;
};

TEST_F(GutterTest, NumbersEveryLogicalLineIncludingAnEmptyLastLine) {
    struct Case {
        QString text;
        std::vector<int> expected;
    };
    // A trailing newline opens one more, empty line: "a\nb\n" has three, and even the empty text
    // has one.
    const std::vector<Case> cases = {
        {"", {1}}, {"a", {1}}, {"a\nb", {1, 2}}, {"a\nb\n", {1, 2, 3}}, {"\n\n", {1, 2, 3}},
    };
    for (const Case& c : cases) {
        show(c.text);
        EXPECT_EQ(numbers(), c.expected) << c.text.toStdString();
    }
}

TEST_F(GutterTest, NumbersSitRightAlignedSixPixelsFromTheRightEdgeAndFollowOneAnother) {
    show("one\ntwo\nthree\n");
    const auto drawn = editor->gutter()->visibleNumbers();
    ASSERT_EQ(drawn.size(), 4u);
    EXPECT_EQ(editor->gutter()->width(), 40);
    for (const auto& number : drawn)
        EXPECT_NEAR(number.rect.right(), 40 - 6, 0.01);
    for (size_t i = 1; i < drawn.size(); ++i)
        EXPECT_GT(drawn[i].rect.top(), drawn[i - 1].rect.bottom() - 1);
}

TEST_F(GutterTest, AWrappedLineIsNumberedOnceOnItsFirstRow) {
    show(QString("word ").repeated(40) + "\nnext", true, QSize(300, 400));
    QTextBlock first = editor->textView()->document()->firstBlock();
    // Without several rows the checks below would prove nothing about wrapping.
    ASSERT_GT(first.layout()->lineCount(), 3);
    const auto drawn = editor->gutter()->visibleNumbers();
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].number, 1);
    EXPECT_EQ(drawn[1].number, 2);
    // Number 1 is centred on the first row, number 2 lies below all the rows of line 1.
    const QTextLine row = first.layout()->lineAt(0);
    const QRectF block = editor->textView()->visibleBlockGeometry(first);
    // Block geometry counts from the viewport's top, so this offset brings it into the coordinates
    // of the gutter's rectangles.
    const double viewportTop = editor->textView()->viewport()->geometry().top();
    const double rowCentre = viewportTop + block.top() + row.y() + row.height() / 2;
    EXPECT_NEAR(drawn[0].rect.center().y(), rowCentre, 1.0);
    EXPECT_GT(drawn[1].rect.top(),
              viewportTop + block.top() + row.height() * first.layout()->lineCount() - 1);
}

TEST_F(GutterTest, ScrolledIntoALongTextTheFirstVisibleLineShowsItsTrueNumber) {
    QStringList lines;
    for (int i = 1; i <= 300; ++i)
        lines << QString("line %1").arg(i);
    show(lines.join('\n'));
    QScrollBar* bar = editor->textView()->verticalScrollBar();
    bar->setValue(150);
    QApplication::processEvents();
    const std::vector<int> shown = numbers();
    ASSERT_GE(shown.size(), 5u);
    // Block numbers start at 0, so block 150 is shown as 151.
    EXPECT_EQ(shown.front(), editor->textView()->firstVisibleTextBlock().blockNumber() + 1);
    // Rules out a view that never scrolled, where the comparison above would still hold with 1.
    EXPECT_GT(shown.front(), 100);
    for (size_t i = 1; i < shown.size(); ++i)
        EXPECT_EQ(shown[i], shown[i - 1] + 1);
}

TEST_F(GutterTest, DrawsItsFillWithTheDividerInTheRightmostColumn) {
    show("a\nb\nc");
    const QImage image = editor->gutter()->grab().toImage();
    // A grab is scaled by the device pixel ratio; at width 40 logical coordinates can serve as
    // pixel coordinates below.
    ASSERT_EQ(image.width(), 40);
    const QColor fill = editor->gutter()->palette().color(QPalette::Window);
    const QColor divider = editor->gutter()->palette().color(QPalette::Mid);
    // Three short lines end far above this row, so no digit covers the fill.
    const int y = image.height() - 2;
    EXPECT_EQ(QColor(image.pixel(2, y)).rgb(), fill.rgb());
    EXPECT_EQ(QColor(image.pixel(39, y)).rgb(), divider.rgb());
    // Some pixel of the first number's rectangle is drawn in another colour than the fill.
    const QRect number = editor->gutter()->visibleNumbers().front().rect.toAlignedRect();
    bool inked = false;
    // QRect's bottom and right are inclusive, hence the <= in both loops.
    for (int py = number.top(); py <= number.bottom() && !inked; ++py)
        for (int px = number.left(); px <= number.right() && !inked; ++px)
            inked = QColor(image.pixel(px, py)).rgb() != fill.rgb();
    EXPECT_TRUE(inked);
}

} // namespace
