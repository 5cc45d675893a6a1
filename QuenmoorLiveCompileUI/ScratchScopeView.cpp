/*
 * Polls a shared capture on a timer and draws its channels as stacked traces. showEvent() and
 * hideEvent() start and stop the timer, so a hidden view takes no timed snapshots. Each poll()
 * replaces channels_ and schedules a repaint, and paintEvent() reads only that copy, never the
 * capture itself. The last snapshot outlives hiding, so a view shown again draws it until the next
 * poll.
 */
#include "QuenmoorLiveCompileUI/ScratchScopeView.hpp"

#include "QuenmoorSynth/engine/ScopeCapture.hpp"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace QuenmoorLiveCompileUI {

ScratchScopeView::ScratchScopeView(std::shared_ptr<QuenmoorSynth::ScopeCapture> capture, QWidget* parent)
    : QWidget(parent)
    , capture_(std::move(capture)) {
    timer_.setInterval(pollIntervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
}

QColor ScratchScopeView::backgroundColor() {
    return QColor::fromRgbF(0.08f, 0.08f, 0.08f, 1.0f);
}

QColor ScratchScopeView::laneColor(int64_t lane) {
    static const QColor palette[4] = {QColor(50, 173, 230), QColor(255, 149, 0), QColor(52, 199, 89),
                                      QColor(255, 204, 0)};
    // `lane` must not be negative: the remainder would be negative too and the cast would turn it
    // into a huge index. Lane 5 gets entry 1.
    return palette[static_cast<size_t>(lane % 4)];
}

void ScratchScopeView::poll() {
    if (capture_ == nullptr) return;
    channels_ = capture_->snapshot();
    update();
}

void ScratchScopeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void ScratchScopeView::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

void ScratchScopeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double h = height();
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, w, h), cornerRadius, cornerRadius);
    painter.setClipPath(clip);
    painter.fillRect(QRectF(0, 0, w, h), backgroundColor());
    // Past this point there is at least one channel, so the lane height below is a finite
    // division.
    if (channels_.empty()) return;

    const auto n = static_cast<int64_t>(channels_.size());
    const double lane = h / static_cast<double>(n);
    // For a height of 200 and two channels, a lane is 100 high and `amp` is 44; in lane 0, centred
    // at 50, a sample of 1.0 lands at y = 6.
    const double amp = amplitudeScale * lane;
    for (int64_t k = 0; k < n; ++k) {
        const double mid = (static_cast<double>(k) + 0.5) * lane;
        QColor centre(255, 255, 255);
        centre.setAlphaF(0.25f);
        painter.setPen(QPen(centre, 0.5));
        painter.drawLine(QPointF(0, mid), QPointF(w, mid));
        if (k < n - 1) {
            QColor separator(255, 255, 255);
            separator.setAlphaF(0.3f);
            painter.setPen(QPen(separator, 0.5));
            const double y = static_cast<double>(k + 1) * lane;
            painter.drawLine(QPointF(0, y), QPointF(w, y));
        }
        const std::vector<float>& samples = channels_[static_cast<size_t>(k)];
        const auto m = static_cast<int64_t>(samples.size());
        // One sample would make the step's divisor zero, so such a lane keeps only its guide
        // lines.
        if (m < 2) continue;
        const double step = w / static_cast<double>(m - 1);
        QPainterPath trace;
        bool drawing = false;
        for (int64_t j = 0; j < m; ++j) {
            const double sample = samples[static_cast<size_t>(j)];
            if (!std::isfinite(sample)) {
                // The next finite sample then starts a new subpath, so no line bridges the gap. A
                // finite sample with gaps on both sides adds no segment.
                drawing = false;
                continue;
            }
            const QPointF point(static_cast<double>(j) * step, mid - sample * amp);
            if (drawing) {
                trace.lineTo(point);
            } else {
                trace.moveTo(point);
                drawing = true;
            }
        }
        painter.setPen(QPen(laneColor(k), 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(trace);
    }
}

} // namespace QuenmoorLiveCompileUI
