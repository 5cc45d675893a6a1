// QuenmoorScratch: the live-coding scratchpad. One engine on the default JACK server (PipeWire's JACK
// layer will do), one live session over it, and the scratchpad window. Without a JACK server the window
// opens all the same and the engine stays stopped until it is started from the toolbar.
//
// SIGTERM and SIGINT quit it as its Quit item does (see QuitOnSignals). A program that could not clean up
// (killed, crashed) leaves compile work folders, perhaps with their compilers still running, and half
// staging copies; each start removes those that no running instance holds.

#include "QuenmoorScratch/QuitOnSignals.hpp"
#include "QuenmoorScratch/ScratchAppDelegate.hpp"

#include "QuenmoorLiveCompile/ArtifactStaging.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"

#include "QuenmoorLiveCompileUI/QtMainExecutor.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <QApplication>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

/// The live engine, for the life of the process.
std::shared_ptr<QuenmoorSynth::SynthesisEngine> liveEngine;

} // namespace

int main(int argc, char** argv) {
    // A language server or formatter that has exited must not take the program with it: writes to its
    // pipe fail with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any other thread: keys in a very long line lay it out in a large buffer each time.
    QuenmoorLiveCompileUI::reuseFreedLayoutMemory();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuenmoorScratch"));
    QApplication::setOrganizationName(QStringLiteral("Quenmoor"));
    // Qt takes the C locale from the environment; numbers are read and written with full stops.
    std::setlocale(LC_NUMERIC, "C");
    QuenmoorSynth::setCurrentMainExecutor(std::make_shared<QuenmoorLiveCompileUI::QtMainExecutor>());
    const QuenmoorScratch::QuitOnSignals quitOnSignals;
    // Before the delegate stages the artifacts anew.
    QuenmoorLiveCompile::ArtifactStaging::removeAbandonedStagingFolders();
    QuenmoorLiveCompile::LiveCompiler::removeAbandonedWorkFolders();

    liveEngine = QuenmoorScratch::makeLiveEngine();
    int status = 0;
    {
        QuenmoorScratch::ScratchAppDelegate delegate(liveEngine);
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate,
                         [&delegate] { delegate.applicationWillTerminate(); });
        QMetaObject::invokeMethod(
            &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
        status = QApplication::exec();
        // The compilers run in process groups of their own, which the end below does not reach: a compile
        // or warm-up still running would go on without the program and leave its work files behind.
        QuenmoorLiveCompile::LiveCompiler::endRunningCompiles(std::chrono::seconds(2));
    }
    QuenmoorSynth::setCurrentMainExecutor(nullptr);
    // Workers of the session and the window (a compiler warming up, the toolchain probe, a language
    // server's reader) may still be running, and the static objects they use must not be destroyed under
    // them: with the engine stopped and the window gone, the process ends here, its output flushed.
    std::fflush(nullptr);
    quitOnSignals.endBySignal();
    std::_Exit(status);
}
