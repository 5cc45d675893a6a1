#pragma once

// The scratchpad's oscilloscope: the most recent window of each bus a ScopeCapture records, one horizontal
// lane per bus (bus 0 on top), polled about thirty times a second while the view is shown.
//
// Each lane has a faint centre line and, except the last, a separator below it; its trace runs across the
// whole width through every sample, positive samples upwards, a sample of 1.0 reaching 0.44 of the lane's
// height above the centre line. Samples are not clamped (a trace may cross into the next lane; the rounded
// clip of the view limits it); a sample that is not finite breaks the trace there. Lanes are coloured cyan,
// orange, green and yellow, repeating. Before the first poll only the background is drawn.
//
// Main thread; the snapshot is the capture's lock-free copy of its last complete window.

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <vector>

namespace QuenmoorSynth {
class ScopeCapture;
}

namespace QuenmoorLiveCompileUI {

class ScratchScopeView : public QWidget {
    Q_OBJECT

public:
    static constexpr int pollIntervalMs = 33;
    static constexpr double amplitudeScale = 0.44;
    static constexpr double cornerRadius = 4;

    explicit ScratchScopeView(std::shared_ptr<QuenmoorSynth::ScopeCapture> capture,
                              QWidget* parent = nullptr);

    /// The background: white level 0.08.
    static QColor backgroundColor();
    /// The colour of lane `lane`.
    static QColor laneColor(int64_t lane);

    const std::vector<std::vector<float>>& channels() const { return channels_; }
    /// Takes a snapshot of the capture now and redraws (the poll timer calls it).
    void poll();
    bool isPolling() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::shared_ptr<QuenmoorSynth::ScopeCapture> capture_;
    std::vector<std::vector<float>> channels_;
    QTimer timer_;
};

} // namespace QuenmoorLiveCompileUI
