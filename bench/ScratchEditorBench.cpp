// The scratchpad's editor at a line of a megabyte: a key typed at the line's end, with the paint that shows
// it and the recolouring when typing pauses, in CPU time of the main thread (the window's only thread). The
// window runs on Qt's offscreen platform; the memory is set up as the program sets it up.

#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchSyntaxHighlighter.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <benchmark/benchmark.h>

#include "tests/QuenmoorLiveCompileUI/ScratchWindowTestSupport.hpp"

#include <memory>

namespace {

using namespace QuenmoorLiveCompileUI;

QApplication& application() {
    static int argc = 1;
    static char name[] = "ScratchEditorBench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        reuseFreedLayoutMemory();
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// One key at the end of the line, its paint and the recolouring after it. Waiting for the recolouring's
// 45 ms costs no CPU time; the real time includes it.
void TypingAtTheEndOfAOneMegabyteLine(benchmark::State& state) {
    application();
    QString longLine;
    longLine.reserve(1 << 20);
    while (longLine.size() < (1 << 20))
        longLine += "OscSin(440, 0.0) + ";
    auto host = std::make_unique<QWidget>();
    host->resize(800, 600);
    ScratchEditorValue value;
    value.text = "int a = 1;\n" + longLine + "\nint b = 2;";
    auto* editor = new ScratchEditor(
        value, [](const QString&) {}, [](int, int, ScratchEditor::CompletionReply) {}, [](const QString&) {},
        host.get());
    editor->textView()->setGeometry(0, 0, 800, 600);
    editor->setHighlighter(new ScratchSyntaxHighlighter(static_cast<QObject*>(nullptr)));
    host->show();
    ScratchTextView* view = editor->textView();
    view->setFocus();
    QTextCursor cursor = view->textCursor();
    cursor.setPosition(view->document()->findBlockByNumber(1).position() + static_cast<int>(longLine.size()));
    view->setTextCursor(cursor);
    ScratchWindowTest::PaintCounter counter;
    view->viewport()->installEventFilter(&counter);
    ScratchWindowTest::waitFor([&] { return counter.paints > 0; });

    for (auto _ : state) {
        const int paints = counter.paints;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QApplication::sendEvent(view, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QApplication::sendEvent(view, &release);
        ScratchWindowTest::waitFor([&] { return counter.paints > paints && !editor->isHighlightPending(); });
    }
    state.SetItemsProcessed(state.iterations());
    view->viewport()->removeEventFilter(&counter);
}
BENCHMARK(TypingAtTheEndOfAOneMegabyteLine)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
