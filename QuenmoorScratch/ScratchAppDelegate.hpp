#pragma once

// The scratchpad program's start-up and quit. The delegate stages the artifacts that snippet compiles need,
// removes what warm-ups of earlier runs left half-written, creates the one live session over the engine
// (with the scope capture of the two output buses), and when the event loop runs: starts the engine (a
// failure is printed, the window opens all the same and says why, without sound until the engine is
// started from the toolbar), creates the model, the menus and the window titled "Quenmoor — Live
// Scratch", and brings it to the front. An audio server that goes away later stops the engine: the window
// says so and offers to start it again, and standard output says so too. Closing the window quits;
// quitting stops the engine and then removes the tracked synthesizers.
//
// Main thread only.

#include <QObject>
#include <QRectF>

#include <memory>
#include <optional>

class QMainWindow;

namespace QuenmoorSynth {
class SynthesisEngine;
}

namespace QuenmoorLiveCompile {
class LiveSession;
}

namespace QuenmoorLiveCompileUI {
class QuenmoorScratchMenuController;
class QuenmoorScratchModel;
class QuenmoorScratchView;
class ScratchDialogs;
} // namespace QuenmoorLiveCompileUI

namespace QuenmoorScratch {

/// The window's title.
extern const char* const windowTitle;

/// The live engine the program plays on: the block that fits the running JACK server's period
/// (JackAudioDriver::liveBlockSize: the period up to 512, above it its largest divisor up to 512, 64 without
/// a server); the driver's control block of 64, or the block below that; 48000 Hz, 2 outputs and no inputs,
/// 128 audio and 4096 control buses, an event queue of 1024 and at most 256 events a block. Each start from
/// the program fits the block to the server it starts on (JackAudioDriver::fitBlockToServer).
std::shared_ptr<QuenmoorSynth::SynthesisEngine> makeLiveEngine();

/// Where the window goes on a screen whose free area (without panels and docks) is `available`, in
/// top-left-origin coordinates: three quarters of its width and height, on its left edge, centred
/// vertically. Without a screen, pass nothing: a 1440 by 900 area at the origin is assumed.
QRectF placeWindow(const std::optional<QRectF>& available);

class ScratchAppDelegate : public QObject {
    Q_OBJECT

public:
    /// Stages the artifacts and creates the session. The dialogs default to the real ones.
    explicit ScratchAppDelegate(std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine,
                                std::shared_ptr<QuenmoorLiveCompileUI::ScratchDialogs> dialogs = nullptr,
                                QObject* parent = nullptr);
    ~ScratchAppDelegate() override;

    /// Starts the engine and opens the window (once).
    void applicationDidFinishLaunching();
    /// Stops the engine, then removes the tracked synthesizers.
    void applicationWillTerminate();

    const std::shared_ptr<QuenmoorSynth::SynthesisEngine>& engine() const { return engine_; }
    const std::shared_ptr<QuenmoorLiveCompile::LiveSession>& session() const { return session_; }
    QuenmoorLiveCompileUI::QuenmoorScratchModel* model() const { return model_.get(); }
    QuenmoorLiveCompileUI::QuenmoorScratchMenuController* menuController() const {
        return menuController_.get();
    }
    QMainWindow* window() const { return window_.get(); }
    QuenmoorLiveCompileUI::QuenmoorScratchView* view() const { return view_; }

private:
    std::shared_ptr<QuenmoorSynth::SynthesisEngine> engine_;
    std::shared_ptr<QuenmoorLiveCompileUI::ScratchDialogs> dialogs_;
    std::shared_ptr<QuenmoorLiveCompile::LiveSession> session_;
    // Destroyed in reverse order: the window (and the view in it) before the menus, the menus before the
    // model they hold.
    std::unique_ptr<QuenmoorLiveCompileUI::QuenmoorScratchModel> model_;
    std::unique_ptr<QuenmoorLiveCompileUI::QuenmoorScratchMenuController> menuController_;
    std::unique_ptr<QMainWindow> window_;
    /// Owned by the window.
    QuenmoorLiveCompileUI::QuenmoorScratchView* view_ = nullptr;
};

} // namespace QuenmoorScratch
