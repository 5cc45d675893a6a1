#pragma once

// The scratchpad window's content. Left column, top to bottom: the toolbar (engine button with its status
// dot, sample rate, channels and load, synth and snippet counts), the memory banner while 50 or more snippet
// libraries are mapped, the editor with its line numbers, the status bar (re-evaluation badge, status line,
// mode picker), and the scope with the engine's load meters and counts. Right column, 300 pixels wide: the
// console. The whole asks for at least 820 by 420 pixels.
//
// The view owns no logic of evaluation: it binds the editor to the model, follows the model's signals, and
// changes things only through the model's operations. Its one state of its own is the engine statistics,
// sampled every 0.5 s and redrawn only when one of them changed (a stopped engine costs no redraws). Keys
// belong to the menus (QuenmoorScratchMenuController) and the completion keys to the editor.
//
// Main thread only.

#include "QuenmoorLiveCompileUI/ScratchModelTypes.hpp"

#include <QColor>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

class QAbstractButton;
class QLineEdit;
class QButtonGroup;
class QTextCursor;
class QTextEdit;
class QToolButton;

namespace QuenmoorLiveCompileUI {

class QuenmoorScratchModel;
class ScratchDialogs;
class ScratchEditor;
class ScratchScopeView;
class ScratchSyntaxHighlighter;

/// The engine's figures the view shows, as last sampled.
struct EngineStats {
    bool isRunning = false;
    /// The driver gave up its stuck audio thread: nothing sounds until the program restarts.
    bool audioThreadStuck = false;
    /// Fractions of one block period (1.0 = the whole period).
    double averageCPU = 0;
    double peakCPU = 0;
    int64_t synthesizerCount = 0;
    int64_t groupCount = 0;
    friend bool operator==(const EngineStats&, const EngineStats&) = default;
};

/// A label that shortens its text to fit its width: in the middle, or at the end for a text that leads
/// with what matters.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text, Qt::TextElideMode mode = Qt::ElideMiddle);
    const QString& fullText() const { return fullText_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString fullText_;
    Qt::TextElideMode mode_ = Qt::ElideMiddle;
};

/// One load meter's bar: a track and a fill of the meter's colour.
class LoadMeterBar : public QWidget {
    Q_OBJECT

public:
    explicit LoadMeterBar(QWidget* parent = nullptr);
    void setLoad(double load);
    double load() const { return load_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double load_ = 0;
};

class QuenmoorScratchView : public QWidget {
    Q_OBJECT

public:
    static constexpr int scratchMinWidth = 520;
    static constexpr int scratchMinHeight = 420;
    static constexpr int editorMinHeight = 240;
    static constexpr int toolbarSpacing = 8;
    static constexpr int toolbarPadding = 8;
    static constexpr int statusHPad = 8;
    static constexpr int statusVPad = 4;
    static constexpr int diagnosticListPadding = 8;
    static constexpr int engineDotSize = 8;
    static constexpr int reevalBadgeSpacing = 4;
    static constexpr int scopeHeight = 88;
    static constexpr int meterHeight = 6;
    static constexpr int consoleWidth = 300;
    static constexpr int cpuLabelWidth = 58;
    static constexpr int cpuValueWidth = 40;
    static constexpr double cpuMeterWarningThreshold = 0.5;
    static constexpr double cpuMeterCriticalThreshold = 0.8;
    static constexpr int engineRefreshMs = 500;

    /// The view over `model`, which must outlive it.
    explicit QuenmoorScratchView(QuenmoorScratchModel* model, QWidget* parent = nullptr);
    ~QuenmoorScratchView() override;

    QuenmoorScratchModel* model() const { return model_; }
    ScratchEditor* editor() const { return editor_; }
    ScratchSyntaxHighlighter* highlighter() const { return highlighter_; }
    /// Null when the session has no scope capture.
    ScratchScopeView* scopeView() const { return scopeView_; }
    const EngineStats& stats() const { return stats_; }

    // Texts and colours the view shows, by the state they show.

    static QString reevalBadgeLabel(const ReevalState& state);
    static QString reevalBadgeHelp(const ReevalState& state);
    static QColor reevalBadgeColor(const ReevalState& state);
    /// Red above 0.8, orange above 0.5, else green.
    static QColor cpuMeterColor(double load);
    /// 0 for loads at or below 0 (and NaN), the load itself up to 1.
    static double cpuMeterFill(double load);
    /// The load as a whole percentage: "3%", "125%".
    static QString percentText(double load);
    /// "48000 Hz · 2 ch · CPU 3%".
    static QString engineSummaryText(double sampleRate, int64_t outputChannels, double averageCPU);

    // What the widgets show now (for tests and for the accessibility of the window).

    QString engineButtonText() const;
    QString statusLineText() const;
    /// The status line as it fits the window (shortened when too long).
    QString statusLineShownText() const;
    QString badgeLabelText() const;
    QString badgeHelpText() const;
    QColor badgeColor() const { return badgeColor_; }
    QString consoleText() const;
    QTextEdit* consoleView() const { return console_; }
    bool isMemoryBannerShown() const;
    QAbstractButton* modeButton(ScratchEvalMode mode) const;
    QAbstractButton* clearConsoleButton() const;
    QToolButton* engineButton() const { return engineButton_; }

    /// Samples the engine now (the timer's tick); assigns only a changed value unless `force`.
    void refreshStats(bool force = false);

    // The public operations of the view; the window's own controls and the menus do not use them.

    void runSnippet(bool additive);
    void runSelection();
    /// The open panel; a chosen file is loaded, and a failed load reported in the status line.
    void presentOpenPanel(ScratchDialogs& dialogs);
    /// Saves to the document's file, or asks for one first when there is none.
    void saveOrPromptForLocation(ScratchDialogs& dialogs);
    /// The save panel, named after the document's file or "snippet.cpp"; a chosen file is saved to.
    void presentSavePanel(ScratchDialogs& dialogs);

    /// The find bar above the editor: shown and focused; Return finds the next match (from the top again
    /// after the last), Escape hides it.
    void showFindBar();
    QLineEdit* findField() const { return findField_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildToolbar();
    QWidget* buildMemoryBanner();
    QWidget* buildStatusBar();
    QWidget* buildScopeAndMeters();
    QWidget* buildConsole();
    QWidget* buildFindBar();
    void findNext();
    void showStats();
    void showTexts();
    void showBadge();
    void showConsole();
    void appendConsoleRow(QTextCursor& cursor, const ScratchConsoleEntry& entry);
    void showModePicker();
    void showMemoryHint();
    void updateEditor();

    QuenmoorScratchModel* model_;
    EngineStats stats_;
    QTimer engineRefresh_;
    bool prewarmed_ = false;

    ScratchEditor* editor_ = nullptr;
    /// Owned by the editor; coloured for the current mode.
    ScratchSyntaxHighlighter* highlighter_ = nullptr;
    ScratchScopeView* scopeView_ = nullptr;
    QToolButton* engineButton_ = nullptr;
    QLabel* engineSummary_ = nullptr;
    QLabel* synthsLabel_ = nullptr;
    QLabel* snippetsLabel_ = nullptr;
    QWidget* memoryBannerDivider_ = nullptr;
    QWidget* memoryBanner_ = nullptr;
    QLabel* memoryBannerText_ = nullptr;
    QLabel* badgeDot_ = nullptr;
    QLabel* badgeLabel_ = nullptr;
    QColor badgeColor_;
    ElidedLabel* statusLine_ = nullptr;
    QButtonGroup* modeGroup_ = nullptr;
    QLabel* engineHeaderInfo_ = nullptr;
    LoadMeterBar* averageBar_ = nullptr;
    QLabel* averageValue_ = nullptr;
    LoadMeterBar* peakBar_ = nullptr;
    QLabel* peakValue_ = nullptr;
    QLabel* countsLabel_ = nullptr;
    QAbstractButton* clearButton_ = nullptr;
    QTextEdit* console_ = nullptr;
    /// The run of console ids the console's rows show.
    int64_t shownFirstId_ = 0;
    int64_t shownLastId_ = 0;
    int64_t shownCount_ = 0;
    QWidget* findBar_ = nullptr;
    QLineEdit* findField_ = nullptr;
};

} // namespace QuenmoorLiveCompileUI
