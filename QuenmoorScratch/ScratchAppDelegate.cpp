#include "QuenmoorScratch/ScratchAppDelegate.hpp"

#include "QuenmoorLiveCompileUI/QuenmoorScratchMenuController.hpp"
#include "QuenmoorLiveCompileUI/QuenmoorScratchModel.hpp"
#include "QuenmoorLiveCompileUI/QuenmoorScratchView.hpp"
#include "QuenmoorLiveCompileUI/ScratchDialogs.hpp"
#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include "QuenmoorLiveCompile/ArtifactStaging.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"
#include "QuenmoorLiveCompile/LiveSession.hpp"

#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace QuenmoorScratch {

const char* const windowTitle = "Quenmoor \u2014 Live Scratch";

std::shared_ptr<QuenmoorSynth::SynthesisEngine> makeLiveEngine() {
    auto driver = std::make_shared<QuenmoorSynth::JackAudioDriver>();
    // One block per server period: a longer block is rendered whole inside one period, which the server
    // then reports late while the load meter still shows room.
    const int64_t block =
        QuenmoorSynth::JackAudioDriver::liveBlockSize(QuenmoorSynth::JackAudioDriver::serverPeriod());
    return QuenmoorSynth::SynthesisEngine::make(block,
                                                QuenmoorSynth::JackAudioDriver::liveControlBlockSize(block),
                                                48000, 2, 0, 128, 4096, 1024, 256, std::move(driver));
}

QRectF placeWindow(const std::optional<QRectF>& available) {
    const QRectF area = available.value_or(QRectF(0, 0, 1440, 900));
    const double width = 0.75 * area.width();
    const double height = 0.75 * area.height();
    return QRectF(area.left(), area.top() + (area.height() - height) / 2, width, height);
}

ScratchAppDelegate::ScratchAppDelegate(std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine,
                                       std::shared_ptr<QuenmoorLiveCompileUI::ScratchDialogs> dialogs,
                                       QObject* parent)
    : QObject(parent)
    , engine_(std::move(engine))
    , dialogs_(dialogs != nullptr ? std::move(dialogs)
                                  : std::make_shared<QuenmoorLiveCompileUI::QtScratchDialogs>()) {
    // A failed staging leaves the default paths on the build folder (or on nothing).
    (void)QuenmoorLiveCompile::ArtifactStaging::stageArtifacts();
    // A warm-up that a crash or a kill ended leaves a half-written precompiled header of some 60 MB.
    QuenmoorLiveCompile::LiveCompiler::removeUnfinishedPrecompiledHeaders();
    session_ = QuenmoorLiveCompile::LiveSession::make(
        engine_, true, QuenmoorLiveCompile::ArtifactStaging::defaultImportPaths(),
        QuenmoorLiveCompile::ArtifactStaging::defaultLibrarySearchPaths(),
        {"QuenmoorDynamic", "QuenmoorLiveCompileDynamic"},
        QuenmoorLiveCompile::ArtifactStaging::defaultRpaths());
}

ScratchAppDelegate::~ScratchAppDelegate() = default;

void ScratchAppDelegate::applicationDidFinishLaunching() {
    if (window_ != nullptr) return;
    std::exception_ptr startFailure;
    // An instance a restart started may find the audio server still dismissing the old instance's client
    // (whose audio thread was stuck), which it does while refusing new clients: it tries again for a while
    // before it says the engine could not start.
    const char* relaunched = std::getenv(QuenmoorLiveCompileUI::relaunchedVariable);
    const auto retryUntil =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(relaunched != nullptr && std::string(relaunched) == "1" ? 30 : 0);
    for (;;) {
        try {
            // A server that came after the engine was made, or went and came back, may run another period.
            QuenmoorSynth::JackAudioDriver::fitBlockToServer(*engine_);
            engine_->start();
            startFailure = nullptr;
            break;
        } catch (const std::exception& error) {
            startFailure = std::current_exception();
            if (std::chrono::steady_clock::now() >= retryUntil) {
                std::printf("[QuenmoorScratch] Engine failed to start: %s\n", error.what());
                std::fflush(stdout);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    model_ = std::make_unique<QuenmoorLiveCompileUI::QuenmoorScratchModel>(
        session_, QuenmoorLiveCompileUI::QuenmoorScratchModel::defaultPlaceholder());
    // The window says why there is no sound, not only standard output.
    if (startFailure) {
        try {
            std::rethrow_exception(startFailure);
        } catch (const std::exception& error) {
            model_->reportEngineStartFailure(error);
        }
    }
    // Standard output tells the log what the window tells the user about the sound.
    QObject::connect(
        model_.get(), &QuenmoorLiveCompileUI::QuenmoorScratchModel::audioThreadGivenUp, this, [] {
            std::printf(
                "[QuenmoorScratch] %s\n",
                QuenmoorLiveCompileUI::QuenmoorScratchModel::stuckAudioThreadText().toStdString().c_str());
            std::fflush(stdout);
        });
    QObject::connect(model_.get(), &QuenmoorLiveCompileUI::QuenmoorScratchModel::engineStoppedOnItsOwn, this,
                     [this] {
                         std::printf("[QuenmoorScratch] %s\n", model_->statusMessage().toStdString().c_str());
                         std::fflush(stdout);
                     });
    menuController_ =
        std::make_unique<QuenmoorLiveCompileUI::QuenmoorScratchMenuController>(model_.get(), dialogs_);

    window_ = std::make_unique<QMainWindow>();
    window_->setWindowTitle(QString::fromUtf8(windowTitle));
    view_ = new QuenmoorLiveCompileUI::QuenmoorScratchView(model_.get(), window_.get());
    window_->setCentralWidget(view_);
    menuController_->installMainMenu(window_.get(), view_, QStringLiteral("QuenmoorScratch"));
    window_->resize(720, 560);

    const QScreen* screen =
        window_->screen() != nullptr ? window_->screen() : QGuiApplication::primaryScreen();
    const std::optional<QRectF> available =
        screen != nullptr ? std::optional<QRectF>(QRectF(screen->availableGeometry())) : std::nullopt;
    window_->setGeometry(placeWindow(available).toRect());
    window_->show();
    window_->raise();
    window_->activateWindow();
    view_->editor()->textView()->setFocus();
}

void ScratchAppDelegate::applicationWillTerminate() {
    if (engine_->driver().isRenderThreadAbandoned()) {
        // A stuck audio thread still uses the engine: it is neither stopped nor ever freed. The pointer is
        // volatile because nothing reads it: the compiler would drop it, and leak checkers would then take
        // the engine kept on purpose for one lost.
        static auto* volatile kept = new std::shared_ptr<QuenmoorSynth::SynthesisEngine>(engine_);
        (void)kept;
        return;
    }
    engine_->stop();
    session_->clearTracked();
}

} // namespace QuenmoorScratch
