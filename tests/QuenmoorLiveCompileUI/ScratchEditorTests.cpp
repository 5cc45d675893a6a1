// The editor: keeping the text view and the model's text in step, the selection it reports, and the
// completion requests, their staleness rules and the replacement of the partial word.

#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchLineNumberGutter.hpp"
#include "QuenmoorLiveCompileUI/ScratchSyntaxHighlighter.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QPaintEngine>
#include <QPainter>
#include <QSyntaxHighlighter>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <gtest/gtest.h>

#include "tests/QuenmoorLiveCompileUI/ScratchWindowTestSupport.hpp"

#include <chrono>
#include <climits>
#include <ctime>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

using namespace QuenmoorLiveCompileUI;
using QuenmoorLiveCompile::LSPCompletionItem;

namespace {

/// Counts its passes over the document.
class CountingHighlighter : public QSyntaxHighlighter {
public:
    using QSyntaxHighlighter::QSyntaxHighlighter;
    int passes = 0;

protected:
    void highlightBlock(const QString&) override {
        if (currentBlock().blockNumber() == 0) ++passes;
    }
};

struct Request {
    int line;
    int character;
    ScratchEditor::CompletionReply reply;
};

class EditorTest : public ::testing::Test {
protected:
    void make(const QString& text) {
        host = std::make_unique<QWidget>();
        host->resize(500, 300);
        ScratchEditorValue value;
        value.text = text;
        modelText = text;
        editor = new ScratchEditor(
            value,
            [this](const QString& t) {
                modelText = t;
                ++writes;
            },
            [this](int line, int character, ScratchEditor::CompletionReply reply) {
                requests.push_back({line, character, std::move(reply)});
            },
            [this](const QString& s) { selections.push_back(s); }, host.get());
        editor->textView()->setGeometry(0, 0, 500, 300);
        highlighter = new CountingHighlighter(static_cast<QObject*>(nullptr));
        editor->setHighlighter(highlighter);
        host->show();
        QApplication::processEvents();
    }

    ScratchTextView* view() const { return editor->textView(); }

    void placeCaret(int position, int anchor = -1) {
        QTextCursor cursor = view()->textCursor();
        cursor.setPosition(anchor < 0 ? position : anchor);
        if (anchor >= 0) cursor.setPosition(position, QTextCursor::KeepAnchor);
        view()->setTextCursor(cursor);
        QApplication::processEvents();
    }

    static std::vector<LSPCompletionItem> items(std::initializer_list<const char*> texts) {
        std::vector<LSPCompletionItem> result;
        for (const char* text : texts)
            result.push_back({text, std::nullopt, text, std::nullopt, std::nullopt});
        return result;
    }

    /// An editor on `text` with the caret at `caret` and the keyboard in the view, whose completion list
    /// is asked for and answered with `offered`; the list.
    QAbstractItemView* showCompletions(const QString& text, int caret,
                                       std::initializer_list<const char*> offered) {
        make(text);
        placeCaret(caret);
        view()->setFocus();
        editor->beginCompletionRequest();
        requests.back().reply(items(offered));
        return editor->completer()->popup();
    }

    std::unique_ptr<QWidget> host;
    ScratchEditor* editor = nullptr;
    CountingHighlighter* highlighter = nullptr;
    QString modelText;
    int writes = 0;
    std::vector<Request> requests;
    std::vector<QString> selections;
};

TEST_F(EditorTest, TypingWritesTheModelAndTheFollowingUpdateReplacesNothing) {
    make("abc");
    placeCaret(3);
    view()->setFocus();
    QTest::keyClicks(view(), "d");
    EXPECT_EQ(modelText, "abcd");
    EXPECT_EQ(writes, 1);
    view()->document()->setModified(false);
    const int undoSteps = view()->document()->availableUndoSteps();
    editor->update({modelText, 13.0, true, 6, 4});
    EXPECT_FALSE(view()->document()->isModified());
    EXPECT_EQ(view()->document()->availableUndoSteps(), undoSteps);
    EXPECT_EQ(view()->textCursor().position(), 4);
    // The recolouring waits for the burst to end.
    EXPECT_TRUE(editor->isHighlightPending());
    const int passes = highlighter->passes;
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return !editor->isHighlightPending(); }));
    EXPECT_GT(highlighter->passes, passes);
}

TEST_F(EditorTest, ATextFromOutsideReplacesTheDocumentAndIsColouredAtOnceWithoutWritingBack) {
    make("first");
    const int passes = highlighter->passes;
    editor->update({"second\nline\n", 13.0, true, 6, 4});
    EXPECT_EQ(view()->bufferText(), "second\nline\n");
    EXPECT_GT(highlighter->passes, passes);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(editor->gutter()->visibleNumbers().size(), 3u);
    // The replacement is one step of the undo history: undoing it brings the old text back to the model.
    view()->undo();
    EXPECT_EQ(view()->bufferText(), "first");
    EXPECT_EQ(modelText, "first");
    EXPECT_EQ(writes, 1);
}

TEST_F(EditorTest, AFontChangeKeepsTextAndSelectionAndAWrapChangeOnlyRelaysOut) {
    make("let x = 10\nlet y = 20\n");
    editor->update({modelText, 13.0, true, 6, 4});
    placeCaret(7, 4);
    const int passes = highlighter->passes;
    editor->update({modelText, 20.0, true, 6, 4});
    EXPECT_DOUBLE_EQ(view()->font().pointSizeF(), 15.0);
    EXPECT_EQ(view()->textCursor().selectionStart(), 4);
    EXPECT_EQ(view()->textCursor().selectionEnd(), 7);
    EXPECT_GT(highlighter->passes, passes);
    // Tabs are four spaces of the new font.
    EXPECT_NEAR(view()->tabStopDistance(), QFontMetricsF(view()->font()).horizontalAdvance(' ') * 4, 0.01);

    const int afterFont = highlighter->passes;
    editor->update({modelText, 20.0, false, 6, 4});
    EXPECT_EQ(view()->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(highlighter->passes, afterFont);
    EXPECT_EQ(view()->textCursor().selectionStart(), 4);
    editor->update({modelText, 20.0, true, 6, 4});
    EXPECT_EQ(view()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(writes, 0);
}

TEST_F(EditorTest, ASelectionAcrossLinesIsReportedWithLineFeedsAndOnlyWhenItChanges) {
    make("abc\ndef\nghi");
    placeCaret(6, 1);
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return selections.size() == size_t(1); }));
    EXPECT_EQ(selections.back(), "bc\nde");
    placeCaret(2);
    EXPECT_TRUE(ScratchWindowTest::waitFor([&] { return selections.size() == size_t(2); }));
    EXPECT_EQ(selections.back(), "");
    placeCaret(5);
    placeCaret(8);
    ScratchWindowTest::serveEvents(50);
    EXPECT_EQ(selections.size(), 2u);
}

TEST(ScratchTextPositions, LineAndCharacterCountsUtf16UnitsAndOnlyLineFeedsEndLines) {
    struct Case {
        QString text;
        int offset;
        LineAndCharacter expected;
    };
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xB5");
    const std::vector<Case> cases = {
        {"ab\ncd", 4, {1, 1}},    {"ab\ncd", 0, {0, 0}}, {"ab\ncd", -3, {0, 0}}, {"ab\ncd", 99, {1, 2}},
        {emoji + "x", 2, {0, 2}}, {"a\r\nb", 3, {1, 0}}, {"a\rb", 3, {0, 3}},    {"\n\n\n", 3, {3, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lineAndCharacter(c.text, c.offset), c.expected) << c.text.toStdString() << " @" << c.offset;
}

TEST(ScratchTextPositions, APartialWordRunsBackOverAsciiWordUnitsOnly) {
    EXPECT_EQ(partialWordStart("x = foo_bar1", 12), 4);
    EXPECT_EQ(partialWordStart("x = foo_bar1", 99), 4);
    EXPECT_EQ(partialWordStart("x = ", 4), 4);
    EXPECT_EQ(partialWordStart("abc", -5), 0);
    EXPECT_EQ(partialWordStart(QString::fromUtf8("caf\xC3\xA9"
                                                 "bar"),
                               7),
              4);
    EXPECT_EQ(withLineFeeds(QString("a") + QChar(0x2029) + "b" + QChar(0x2028) + "c"), "a\nb\nc");
}

TEST_F(EditorTest, TheCompletionKeysAskAtTheCaretAndDoNothingWithASelection) {
    make("int a;\nfoo_bar1");
    placeCaret(15);
    view()->setFocus();
    QTest::keyClick(view(), Qt::Key_Escape);
    QTest::keyClick(view(), Qt::Key_F5);
    view()->showCompletions();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].line, 1);
    EXPECT_EQ(requests[0].character, 8);
    EXPECT_EQ(view()->partialWordStart(), 7);
    placeCaret(15, 7);
    QTest::keyClick(view(), Qt::Key_Escape);
    QTest::keyClick(view(), Qt::Key_F5);
    view()->showCompletions();
    EXPECT_EQ(requests.size(), 3u);
    EXPECT_EQ(view()->bufferText(), "int a;\nfoo_bar1");
}

TEST_F(EditorTest, APartialWordEndsAtTheFirstNonAsciiLetter) {
    make(QString::fromUtf8("caf\xC3\xA9"
                           "bar"));
    placeCaret(7);
    EXPECT_EQ(view()->partialWordStart(), 4);
}

TEST_F(EditorTest, OnlyTheNewestReplyAtAnUnmovedCaretFillsTheList) {
    make("x = Osc");
    placeCaret(7);
    editor->beginCompletionRequest();
    editor->beginCompletionRequest();
    ASSERT_EQ(requests.size(), 2u);
    // The older request answers late: dropped.
    requests[0].reply(items({"OscOld"}));
    EXPECT_TRUE(editor->completionStrings().isEmpty());
    // An empty answer shows nothing and keeps what there was.
    requests[1].reply({});
    EXPECT_TRUE(editor->completionStrings().isEmpty());
    editor->beginCompletionRequest();
    requests[2].reply(items({"OscSin", "OscSaw"}));
    EXPECT_EQ(editor->completionStrings(), QStringList({"OscSin", "OscSaw"}));
    EXPECT_TRUE(editor->completer()->popup()->isVisible());
    editor->completer()->popup()->hide();
    editor->beginCompletionRequest();
    requests[3].reply({});
    EXPECT_EQ(editor->completionStrings(), QStringList({"OscSin", "OscSaw"}));

    // The caret moved before the answer: dropped.
    editor->beginCompletionRequest();
    placeCaret(3);
    requests[4].reply(items({"Other"}));
    EXPECT_EQ(editor->completionStrings(), QStringList({"OscSin", "OscSaw"}));
}

TEST_F(EditorTest, TheChosenCompletionReplacesThePartialWord) {
    make("x = OscS + 1");
    placeCaret(8);
    editor->beginCompletionRequest();
    requests.back().reply(items({"OscSin", "OscSaw"}));
    editor->insertCompletion("OscSaw");
    EXPECT_EQ(view()->bufferText(), "x = OscSaw + 1");
    EXPECT_EQ(modelText, "x = OscSaw + 1");
    EXPECT_EQ(view()->textCursor().position(), 10);
}

// With the list showing, Return takes the chosen (at first the first) item without a new line, and
// Escape closes the list without asking again; both work from the keyboard alone.
TEST_F(EditorTest, ReturnTakesTheChosenCompletionAndEscapeClosesTheList) {
    QAbstractItemView* popup = showCompletions("x = OscS", 8, {"OscSin", "OscSaw"});
    ASSERT_TRUE(popup->isVisible());
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(view()->bufferText(), "x = OscSaw");
    EXPECT_EQ(modelText, "x = OscSaw");

    const size_t asked = requests.size();
    editor->beginCompletionRequest();
    requests.back().reply(items({"OscSaw", "OscSawDPW"}));
    ASSERT_TRUE(popup->isVisible());
    QTest::keyClick(popup, Qt::Key_Escape);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(requests.size(), asked + 1) << "Escape asked for completions again";
    EXPECT_EQ(view()->bufferText(), "x = OscSaw");

    // With no list, Escape asks as before.
    QTest::keyClick(view(), Qt::Key_Escape);
    EXPECT_EQ(requests.size(), asked + 2);
    // Return with the first item chosen by default.
    requests.back().reply(items({"OscSawDPW"}));
    ASSERT_TRUE(popup->isVisible());
    QTest::keyClick(popup, Qt::Key_Return);
    EXPECT_EQ(view()->bufferText(), "x = OscSawDPW");
}

// A list made for a text that is then replaced from outside (a file opened, the starter text) closes, and
// Return afterwards edits the new text as usual; a reply still on its way for the old text is dropped even
// where the caret sits at the same place in the new one.
TEST_F(EditorTest, ReplacingTheTextClosesTheListMadeForTheOldOneAndDropsItsLateReplies) {
    QAbstractItemView* popup = showCompletions("x = OscS", 8, {"OscSin", "OscSaw"});
    ASSERT_TRUE(popup->isVisible());

    ScratchEditorValue loaded;
    loaded.text = "// opened\n";
    editor->update(loaded);
    EXPECT_FALSE(popup->isVisible());
    // The key goes where the keyboard is: to the list while it shows.
    QTest::keyClick(popup->isVisible() ? static_cast<QWidget*>(popup) : view(), Qt::Key_Return);
    EXPECT_FALSE(view()->bufferText().contains("Osc")) << view()->bufferText().toStdString();

    // Asked for the old text, answered after the new one came, with the caret where it was.
    ScratchEditorValue before;
    before.text = "y = OscS";
    editor->update(before);
    placeCaret(8);
    editor->beginCompletionRequest();
    ScratchEditorValue replaced;
    replaced.text = "z = Saw1";
    editor->update(replaced);
    placeCaret(8);
    requests.back().reply(items({"OscSin"}));
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(view()->bufferText(), "z = Saw1");
}

// A pasted 700 KB line: not wrapped and not coloured while it is there (both cost Qt's layout time that
// grows with the square of the line), the short lines around it coloured; wrapping comes back without it.
TEST_F(EditorTest, ALineTooLongToLayOutIsNeitherWrappedNorColoured) {
    make("int a = 1;\n");
    auto* colouring = new ScratchSyntaxHighlighter(static_cast<QObject*>(nullptr));
    editor->setHighlighter(colouring);
    ASSERT_TRUE(editor->wrapsNow());
    QString longLine;
    for (int i = 0; i < 100'000; ++i)
        longLine += "OscSin(";
    placeCaret(11);
    QApplication::clipboard()->setText(longLine + "\nint b = 2;");
    view()->paste();
    QApplication::processEvents();
    EXPECT_FALSE(editor->wrapsNow());
    colouring->rehighlight();
    const QTextDocument* document = view()->document();
    ASSERT_EQ(document->blockCount(), 3);
    EXPECT_FALSE(document->findBlockByNumber(0).layout()->formats().isEmpty());
    EXPECT_TRUE(document->findBlockByNumber(1).layout()->formats().isEmpty());
    EXPECT_FALSE(document->findBlockByNumber(2).layout()->formats().isEmpty());
    // Nor shaped, with the font size the window asks for.
    EXPECT_FALSE(view()->shapesText());
    EXPECT_TRUE(view()->document()->defaultFont().styleStrategy() & QFont::PreferNoShaping);
    // Typing on it stays cheap and keeps it unwrapped.
    placeCaret(20);
    QTest::keyClick(view(), Qt::Key_X);
    EXPECT_FALSE(editor->wrapsNow());

    // A text from outside with such a line is handled the same; a short text wraps and shapes again.
    ScratchEditorValue value;
    value.text = longLine;
    editor->update(value);
    EXPECT_FALSE(editor->wrapsNow());
    value.fontSize = 17;
    editor->update(value);
    EXPECT_FALSE(view()->shapesText());
    EXPECT_DOUBLE_EQ(view()->document()->defaultFont().pointSizeF(), scratchFixedFont(17).pointSizeF());
    value.text = "int c = 3;\n";
    editor->update(value);
    EXPECT_TRUE(editor->wrapsNow());
    EXPECT_TRUE(view()->shapesText());
    EXPECT_FALSE(view()->document()->defaultFont().styleStrategy() & QFont::PreferNoShaping);
    EXPECT_EQ(longestLineLength(QString("ab\ncdef\r\nx")), 4);
}

/// CPU time this (the main) thread has used, in seconds.
double mainThreadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

/// Page faults of this (the main) thread that the system served without reading a file.
long mainThreadPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

/// The scratchpad's colouring, counting the lines too long to colour that it is asked to colour.
class LongLineCountingHighlighter : public ScratchSyntaxHighlighter {
public:
    int longLinePasses = 0;

protected:
    void highlightBlock(const QString& text) override {
        if (text.size() > longestColouredLine) ++longLinePasses;
        ScratchSyntaxHighlighter::highlightBlock(text);
    }
};

// A 1 MB line with the caret at its end: the blinking caret costs the main thread little. Qt throws away a
// line's shaped glyphs after laying it out, so that every blink (which asks where the caret is on the line
// and draws it) shaped the whole megabyte again, about 0.6 s of CPU per blink. The work is counted in the
// main thread's CPU time, which a loaded machine does not change.
TEST_F(EditorTest, TheCaretBlinkingAtTheEndOfAOneMegabyteLineCostsLittle) {
    QString longLine;
    longLine.reserve(1 << 20);
    while (longLine.size() < (1 << 20))
        longLine += "OscSin(440, 0.0) + ";
    make("int a = 1;\n" + longLine);
    editor->setHighlighter(new ScratchSyntaxHighlighter(static_cast<QObject*>(nullptr)));
    view()->setFocus();
    view()->activateWindow();
    placeCaret(static_cast<int>(view()->document()->characterCount()) - 1);
    QApplication::processEvents();

    ScratchWindowTest::PaintCounter counter;
    view()->viewport()->installEventFilter(&counter);
    // Idle: the caret blinks (each blink repaints it) while nothing else happens.
    const double idleStart = mainThreadCPUSeconds();
    ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return counter.paints >= 6; }, 120'000))
        << "the caret did not blink";
    const double perBlink = (mainThreadCPUSeconds() - idleStart) / counter.paints;
    EXPECT_LT(perBlink, 0.2) << "seconds of CPU per caret blink";
}

/// A paint device that keeps nothing and counts the characters of the text drawn on it.
class TextCountingDevice : public QPaintDevice {
public:
    explicit TextCountingDevice(QSize size)
        : size_(size) {}
    qsizetype characters() const { return engine_.characters; }
    QPaintEngine* paintEngine() const override { return &engine_; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
            return size_.width();
        case PdmHeight:
            return size_.height();
        case PdmWidthMM:
            return size_.width() / 4;
        case PdmHeightMM:
            return size_.height() / 4;
        case PdmNumColors:
            return INT_MAX;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    class Engine : public QPaintEngine {
    public:
        Engine()
            : QPaintEngine(QPaintEngine::AllFeatures) {}
        qsizetype characters = 0;
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override {
            characters += item.text().size();
        }
        Type type() const override { return QPaintEngine::User; }
    };
    mutable Engine engine_;
    QSize size_;
};

// A line too long to wrap is drawn from its part in view, with the pixels Qt draws for the whole line:
// the text, a selection in it or running on past its end, the caret, the lines around it; at the line's
// start and scrolled to its end. Qt's own drawing walks every character of the line at each paint (the
// caret's every blink too), some 45 ms for a line of a megabyte.
TEST_F(EditorTest, ALongLineIsDrawnFromItsPartInViewWithTheSamePixels) {
    const int flashTime = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0); // a caret that shows all the time
    // Code, and text with tabs, combining accents and wide characters; at two font sizes.
    for (const auto& [piece, fontSize] :
         {std::pair{QStringLiteral("OscSin(440, 0.0) + "), 13.0},
          std::pair{QString::fromUtf16(u"\tgain = e\u0301t\u00e9 * 0.5; // \u97f3 "), 13.0},
          std::pair{QString::fromUtf16(u"\tgain = e\u0301t\u00e9 * 0.5; // \u97f3 "), 15.5}}) {
        SCOPED_TRACE(piece.toStdString() + " at " + std::to_string(fontSize));
        QString longLine;
        while (longLine.size() < 200'000)
            longLine += piece;
        make("int a = 1;\n" + longLine + "\nint b = 2;");
        editor->setHighlighter(new ScratchSyntaxHighlighter(static_cast<QObject*>(nullptr)));
        editor->update({modelText, fontSize, true, 6, 4});
        view()->setFocus();
        view()->activateWindow();
        QTextDocument* document = view()->document();
        const QTextBlock block = document->findBlockByNumber(1);
        const int lineStart = block.position();
        const int lineEnd = lineStart + static_cast<int>(longLine.size());
        struct Case {
            const char* name;
            int anchor;
            int caret;
        };
        for (const Case& c : {Case{"at the start", lineStart + 10, lineStart + 30},
                              Case{"at the end, selected past it", lineEnd + 6, lineEnd - 15},
                              Case{"selected from the line before", lineStart - 3, lineStart + 40},
                              Case{"selected whole and past its end", lineStart - 3, lineEnd + 3},
                              Case{"a caret at the end", lineEnd, lineEnd}}) {
            placeCaret(c.caret, c.anchor);
            view()->ensureCursorVisible();
            QApplication::processEvents();
            const QImage drawn = view()->viewport()->grab().toImage();
            TextCountingDevice device(view()->viewport()->size());
            view()->viewport()->render(&device);
            EXPECT_LT(device.characters(), 10'000) << c.name;

            // A format of the line's own leaves its drawing to Qt.
            QTextCharFormat inert;
            inert.setProperty(QTextFormat::UserProperty, 1);
            block.layout()->setFormats({{0, 1, inert}});
            document->markContentsDirty(lineStart, 1);
            QApplication::processEvents();
            TextCountingDevice qtDevice(view()->viewport()->size());
            view()->viewport()->render(&qtDevice);
            EXPECT_GT(qtDevice.characters(), longLine.size() / 2) << c.name;
            const QImage expected = view()->viewport()->grab().toImage();
            block.layout()->clearFormats();
            document->markContentsDirty(lineStart, 1);

            ASSERT_FALSE(drawn.isNull()) << c.name;
            ASSERT_EQ(drawn.size(), expected.size());
            int differing = 0;
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x)
                    if (drawn.pixel(x, y) != expected.pixel(x, y)) ++differing;
            EXPECT_EQ(differing, 0) << c.name;
        }
    }
    QApplication::setCursorFlashTime(flashTime);
}

// A long line with right-to-left text is left to Qt, whose order of the characters on screen is not the
// order of the part in view.
TEST_F(EditorTest, ALongLineWithRightToLeftTextIsDrawnByQt) {
    QString longLine;
    while (longLine.size() < 100'000)
        longLine += "OscSin(440, 0.0) + ";
    for (const QString& text : {longLine, longLine + QString::fromUtf16(u"// \u05e9\u05dc\u05d5\u05dd")}) {
        make("int a = 1;\n" + text);
        TextCountingDevice device(view()->viewport()->size());
        view()->viewport()->render(&device);
        if (text == longLine)
            EXPECT_LT(device.characters(), 10'000);
        else
            EXPECT_GT(device.characters(), longLine.size() / 2);
    }
}

// Typing at the end of a 1 MB line: Qt lays the line out again for each key, but nothing else does. The
// recolouring after each key re-applied the unchanged colours of the line before, which made Qt throw away
// the megabyte's layout and lay it out a second time, and every key scanned the whole document for
// colours: about 0.7 s of CPU per key, half of it now. The colours stay right: a comment opened at the end
// of the long line colours the line after it once typing pauses.
TEST_F(EditorTest, TypingAtTheEndOfAOneMegabyteLineLaysItOutOnce) {
    QString longLine;
    longLine.reserve(1 << 20);
    while (longLine.size() < (1 << 20))
        longLine += "OscSin(440, 0.0) + ";
    make("int a = 1;\n" + longLine + "\nint b = 2;");
    auto* colouring = new LongLineCountingHighlighter();
    editor->setHighlighter(colouring);
    view()->setFocus();
    view()->activateWindow();
    const int longStart = view()->document()->findBlockByNumber(1).position();
    placeCaret(longStart + static_cast<int>(longLine.size()));
    QApplication::processEvents();

    ScratchWindowTest::PaintCounter counter;
    view()->viewport()->installEventFilter(&counter);
    const QString typed = "x + 1;/*";
    int layoutsThrownAway = 0;
    int longLinePassesAtKeys = 0;
    const long faultsBefore = mainThreadPageFaults();
    const double typingStart = mainThreadCPUSeconds();
    // The typing pause is held while a key is handled, however long a loaded machine takes to draw it, and
    // ended once it has been drawn: what runs at a key is told from what runs after typing pauses.
    constexpr auto held = std::chrono::hours(1);
    editor->setHighlightDelay(held);
    for (const QChar key : typed) {
        const int paintsBefore = counter.paints;
        const int passesBefore = colouring->longLinePasses;
        QTest::keyClick(view(), key.toLatin1());
        ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return counter.paints > paintsBefore; }, 120'000));
        ASSERT_TRUE(editor->isHighlightPending());
        longLinePassesAtKeys += colouring->longLinePasses - passesBefore;
        // Nothing is drawn while the recolouring runs, so that nothing lays the line out again meanwhile.
        view()->setUpdatesEnabled(false);
        editor->setHighlightDelay(std::chrono::milliseconds(0));
        ASSERT_TRUE(ScratchWindowTest::waitFor([&] { return !editor->isHighlightPending(); }, 120'000));
        if (view()->document()->findBlockByNumber(1).layout()->lineCount() == 0) ++layoutsThrownAway;
        view()->setUpdatesEnabled(true);
        editor->setHighlightDelay(held);
    }
    const double perKey = (mainThreadCPUSeconds() - typingStart) / static_cast<double>(typed.size());
    const long faultsPerKey = (mainThreadPageFaults() - faultsBefore) / static_cast<long>(typed.size());
    RecordProperty("cpuSecondsPerKey", std::to_string(perKey));
    EXPECT_EQ(layoutsThrownAway, 0) << "the recolouring threw away the long line's layout";
    // Qt's recolouring of an edited line copies it and makes a format per character of it, to find the
    // long line uncoloured still (the recolouring after typing pauses takes it once its state changes).
    EXPECT_EQ(longLinePassesAtKeys, 0) << "the long line went through the highlighter at a key";
    // The line's layout takes some 40 MB, zeroed: in memory mapped fresh from the system, about 10,000
    // page faults at each key. A sanitizer's allocator replaces the C library's, whose thresholds the
    // program sets, and maps its own memory as it sees fit: there the count says nothing of ours.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(faultsPerKey, 2'000) << "page faults per key";
#else
    RecordProperty("pageFaultsPerKey", std::to_string(faultsPerKey));
#endif
    // Generous for a loaded machine: about 0.05 s here, 0.3 s before, 0.7 s before that.
    EXPECT_LT(perKey, 1.5) << "seconds of CPU per key";
    EXPECT_EQ(modelText, "int a = 1;\n" + longLine + typed + "\nint b = 2;");

    const QTextBlock last = view()->document()->lastBlock();
    ASSERT_EQ(last.layout()->formats().size(), 1);
    EXPECT_EQ(last.layout()->formats().front().length, last.length() - 1);
    EXPECT_EQ(last.layout()->formats().front().format.foreground().color(),
              ScratchSyntaxHighlighter::format(ScratchCxxTokenizer::Kind::comment).foreground().color());
}

TEST_F(EditorTest, WindowShortcutsWinOverTheEditorsOwnBindings) {
    make("line one\nline two");
    view()->setWindowShortcuts({QKeySequence(Qt::CTRL | Qt::Key_K)});
    QKeyEvent reserved(QEvent::ShortcutOverride, Qt::Key_K, Qt::ControlModifier);
    QApplication::sendEvent(view(), &reserved);
    EXPECT_FALSE(reserved.isAccepted());
    QKeyEvent copy(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(view(), &copy);
    EXPECT_TRUE(copy.isAccepted());
}

} // namespace
