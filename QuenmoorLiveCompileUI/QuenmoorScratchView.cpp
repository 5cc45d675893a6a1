/*
 * Builds the scratch window's widgets and keeps them in step with QuenmoorScratchModel, which
 * holds the text, mode, status and console entries. User actions go to the model as calls; its
 * change signals come back to the show... methods, which rewrite the affected widgets. Engine
 * figures are polled instead: a timer has refreshStats sample the engine into stats_, and
 * showStats draws from that sample. The build... methods create the widgets that the show...
 * methods write to, so the constructor builds everything before it connects signals, starts the
 * timer and fills in the first values.
 */
#include "QuenmoorLiveCompileUI/QuenmoorScratchView.hpp"

#include "QuenmoorLiveCompileUI/QuenmoorScratchModel.hpp"
#include "QuenmoorLiveCompileUI/ScratchDialogs.hpp"
#include "QuenmoorLiveCompileUI/ScratchEditor.hpp"
#include "QuenmoorLiveCompileUI/ScratchScopeView.hpp"
#include "QuenmoorLiveCompileUI/ScratchSyntaxHighlighter.hpp"
#include "QuenmoorLiveCompileUI/ScratchTextView.hpp"

#include "QuenmoorLiveCompile/LiveSession.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace QuenmoorLiveCompileUI {

namespace {

// Fixed colours shared by the status dots, the meters, the banner and the console. They stay the
// same in light and dark themes, unlike secondaryColor and primaryColor, which read the widget's
// palette.
const QColor green(52, 199, 89);
const QColor red(255, 59, 48);
const QColor orange(255, 149, 0);
const QColor yellow(255, 204, 0);
const QColor blue(0, 122, 255);
const QColor purple(175, 82, 222);
const QColor cyan(50, 173, 230);

// The placeholder role gives a dimmed text colour that suits the current theme. The result is a
// copy taken at the time of the call.
QColor secondaryColor(const QWidget* widget) {
    return widget->palette().color(QPalette::PlaceholderText);
}
QColor primaryColor(const QWidget* widget) {
    return widget->palette().color(QPalette::WindowText);
}

/// The fixed-pitch system font at the size of a caption (or the smaller caption2).
QFont captionFont(bool smaller = false) {
    return scratchFixedFont(smaller ? 11.0 : 12.0);
}

// The parent owns the label; callers keep at most a plain pointer to it.
QLabel* caption(const QString& text, bool smaller, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(captionFont(smaller));
    return label;
}

// Sets three roles because widgets draw their text from different ones: labels from WindowText,
// buttons from ButtonText, text fields from Text. Starting from the widget's own palette leaves
// its other roles as they were.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

// With a plain shadow the line is drawn in the widget's foreground role, so choosing Mid gives a
// soft separator rather than one in full text colour.
QFrame* divider(Qt::Orientation orientation, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// Draws a filled circle that stays sharp on scaled screens. The pixmap is allocated in device
// pixels but painted in logical ones: size 8 at ratio 2 gives 16 by 16 pixels, and the ellipse is
// still drawn into 0..8. The ratio has to be set before the painter opens, and the fill is needed
// because a new pixmap's contents are undefined.
QPixmap dotPixmap(const QColor& colour, int size, qreal ratio) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(0, 0, size, size));
    return pixmap;
}

/// A whole number of a double: the fraction dropped, 0 for what is not finite or does not fit.
long long wholeNumber(double value) {
    // Converting a double that does not fit in a long long is undefined behaviour. 9.2e18 lies
    // just below 2^63, about 9.223e18, so what passes this test can be cast; 44100.7 becomes
    // 44100.
    if (!std::isfinite(value) || std::abs(value) >= 9.2e18) return 0;
    return static_cast<long long>(std::trunc(value));
}

/// Graph programs take "#" line comments; C++ snippets do not.
ScratchCxxTokenizer::Language highlightLanguage(ScratchEvalMode mode) {
    return mode == ScratchEvalMode::graphDSL ? ScratchCxxTokenizer::Language::graphDSL
                                             : ScratchCxxTokenizer::Language::cpp;
}

// The leading space belongs to the word, so callers append it straight after the number. Any count
// but 1 takes the plural.
QString diagnosticsWord(int64_t count) {
    return count == 1 ? QStringLiteral(" diagnostic") : QStringLiteral(" diagnostics");
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Small widgets.

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent) {
    // Ignoring the horizontal size hint lets the layout set the width. Otherwise a long text would
    // ask for more room, and each elided text would change the width it had just been cut to.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// Keeps the whole text so that it can be cut again for another width. The tooltip carries it too,
// so words dropped from the line can still be read.
void ElidedLabel::setFullText(const QString& text, Qt::TextElideMode mode) {
    fullText_ = text;
    mode_ = mode;
    setToolTip(text);
    elide();
}

// A minimum width of 0 lets the label shrink below its text instead of holding the window open;
// the height still comes from the font.
QSize ElidedLabel::minimumSizeHint() const {
    return QSize(0, QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

// Cuts from fullText_, not from the text on show, so widening the label brings back words that an
// earlier, narrower width removed.
void ElidedLabel::elide() {
    // One line at most.
    QString line = fullText_;
    // QLabel would break the line at a newline and grow taller, so a status of several lines is
    // joined with spaces first.
    line.replace(QChar(u'\n'), QChar(u' '));
    setText(fontMetrics().elidedText(line, mode_, std::max(0, width())));
}

LoadMeterBar::LoadMeterBar(QWidget* parent)
    : QWidget(parent) {
    setFixedHeight(QuenmoorScratchView::meterHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Stores the load as given, even above 1, and schedules a repaint. Clamping waits until painting,
// so the colour can still be chosen from the true value.
void LoadMeterBar::setLoad(double load) {
    load_ = load;
    update();
}

// Paints a faint track over the full width, then the filled part on top. At a width of 200, a load
// of 0.25 fills 50 pixels and a load of 1.4 fills all 200, coloured by the unclamped 1.4.
void LoadMeterBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor track = secondaryColor(this);
    track.setAlphaF(0.15f);
    painter.setBrush(track);
    painter.drawRoundedRect(QRectF(rect()), 2, 2);
    const double fill = QuenmoorScratchView::cpuMeterFill(load_);
    if (fill > 0) {
        painter.setBrush(QuenmoorScratchView::cpuMeterColor(load_));
        painter.drawRoundedRect(QRectF(0, 0, width() * fill, height()), 2, 2);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Texts and colours.

QString QuenmoorScratchView::reevalBadgeLabel(const ReevalState& state) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added. The return after the switch covers a value that matches no case.
    switch (state.kind()) {
    case ReevalState::Kind::empty:
        return QStringLiteral("empty");
    case ReevalState::Kind::clean:
        return QStringLiteral("clean");
    case ReevalState::Kind::dirty:
        return QStringLiteral("dirty");
    case ReevalState::Kind::compiling:
        return QStringLiteral("compiling");
    case ReevalState::Kind::failed:
        return QStringLiteral("failed");
    case ReevalState::Kind::queued:
        return QStringLiteral("queued");
    }
    return {};
}

// Gives the badge's tooltip as a full sentence. With one diagnostic a failed run reads "Last run
// failed — 1 diagnostic.", with three it ends in "3 diagnostics.".
QString QuenmoorScratchView::reevalBadgeHelp(const ReevalState& state) {
    switch (state.kind()) {
    case ReevalState::Kind::empty:
        return QStringLiteral("Nothing to evaluate.");
    case ReevalState::Kind::clean:
        return QStringLiteral("Buffer matches what is playing. Ctrl+Enter re-runs it.");
    case ReevalState::Kind::dirty:
        return QString::fromUtf8("Edited since the last run \u2014 Ctrl+Enter to re-evaluate.");
    case ReevalState::Kind::compiling:
        return QString::fromUtf8("Compiling\u2026");
    case ReevalState::Kind::failed:
        // A failure can carry no diagnostics; a sentence without a number avoids saying "0
        // diagnostics".
        if (state.diagnosticCount() == 0) return QStringLiteral("Last run failed to compile.");
        return QString::fromUtf8("Last run failed \u2014 ") + QString::number(state.diagnosticCount()) +
               diagnosticsWord(state.diagnosticCount()) + QStringLiteral(".");
    case ReevalState::Kind::queued:
        // The beat is rounded to a whole number for display, so 15.6 reads as beat 16.
        return QString::fromUtf8("Compiled \u2014 swap lands on beat ") +
               QString::number(state.untilBeat(), 'f', 0) + QStringLiteral(".");
    }
    return {};
}

QColor QuenmoorScratchView::reevalBadgeColor(const ReevalState& state) {
    switch (state.kind()) {
    case ReevalState::Kind::empty:
        return QColor(142, 142, 147);
    case ReevalState::Kind::clean:
        return green;
    case ReevalState::Kind::dirty:
        return yellow;
    case ReevalState::Kind::compiling:
        return blue;
    case ReevalState::Kind::failed:
        return red;
    case ReevalState::Kind::queued:
        return purple;
    }
    return {};
}

// The comparisons are strict, so a load exactly on a threshold keeps the milder colour. The
// critical limit is tested first because a load beyond it would normally pass the warning test as
// well.
QColor QuenmoorScratchView::cpuMeterColor(double load) {
    if (load > cpuMeterCriticalThreshold) return red;
    if (load > cpuMeterWarningThreshold) return orange;
    return green;
}

// Returns the filled share of the bar, from 0 to 1. Writing the test as !(load > 0) also catches
// NaN, for which every comparison is false, so the painter gets no NaN width.
double QuenmoorScratchView::cpuMeterFill(double load) {
    if (!(load > 0)) return 0;
    return std::min(load, 1.0);
}

// Not clamped, unlike the bar: a load of 1.37 reads "137%" beside a full bar. Rounding is to whole
// percent, so 0.256 reads "26%".
QString QuenmoorScratchView::percentText(double load) {
    return QString::number(load * 100.0, 'f', 0) + QStringLiteral("%");
}

// A rate of 48000 with 2 channels and a load of 0.12 gives "48000 Hz · 2 ch · CPU 12%". The rate
// passes through wholeNumber, so one that is not finite shows as 0.
QString QuenmoorScratchView::engineSummaryText(double sampleRate, int64_t outputChannels, double averageCPU) {
    return QString::number(wholeNumber(sampleRate)) + QString::fromUtf8(" Hz \u00b7 ") +
           QString::number(outputChannels) + QString::fromUtf8(" ch \u00b7 CPU ") + percentText(averageCPU);
}

// ---------------------------------------------------------------------------------------------------------
// The view.

QuenmoorScratchView::QuenmoorScratchView(QuenmoorScratchModel* model, QWidget* parent)
    : QWidget(parent)
    , model_(model) {
    // The scratch column and the console stand side by side, so their widths add up. The console's
    // width is fixed; extra room goes to the left column through its stretch of 1.
    setMinimumSize(scratchMinWidth + consoleWidth, scratchMinHeight);

    auto* body = new QHBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    auto* left = new QWidget(this);
    left->setMinimumWidth(scratchMinWidth);
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(0, 0, 0, 0);
    leftColumn->setSpacing(0);
    // The order of the addWidget calls is the order on screen, from top to bottom. The build
    // methods create their widgets with this as parent, and the layout then moves them under left.
    leftColumn->addWidget(buildToolbar());
    // Kept in a field, unlike the other dividers, because showMemoryHint hides it together with
    // the banner; otherwise two lines would touch when there is no hint.
    memoryBannerDivider_ = divider(Qt::Horizontal, left);
    leftColumn->addWidget(memoryBannerDivider_);
    leftColumn->addWidget(buildMemoryBanner());
    leftColumn->addWidget(divider(Qt::Horizontal, left));
    leftColumn->addWidget(buildFindBar());

    // The starting state is read straight from the model, since no signal is connected yet.
    // updateEditor fills the same three fields later, so a field added to one place belongs in the
    // other too.
    ScratchEditorValue value;
    value.text = model_->text();
    value.fontSize = model_->fontSize();
    value.wrapsLines = model_->wrapsLines();
    // The editor's callbacks hold a QPointer rather than the raw pointer. It turns null when the
    // model is destroyed, so a late edit, completion request or selection change does nothing
    // instead of reaching a dead object.
    QPointer<QuenmoorScratchModel> guarded(model_);
    editor_ = new ScratchEditor(
        value,
        [guarded](const QString& text) {
            if (guarded != nullptr) guarded->setText(text);
        },
        [guarded](int line, int character, ScratchEditor::CompletionReply reply) {
            if (guarded == nullptr) return;
            guarded->completionItems(line, character, std::move(reply));
        },
        [guarded](const QString& selection) {
            if (guarded != nullptr) guarded->updateSelection(selection);
        },
        left);
    editor_->textView()->setMinimumHeight(editorMinHeight);
    // The language is set before the highlighter is handed to the editor. highlighter_ stays in
    // use afterwards: the evalModeChanged handler changes its language, so it has to outlive that
    // connection.
    highlighter_ = new ScratchSyntaxHighlighter();
    highlighter_->setLanguage(highlightLanguage(model_->evalMode()));
    editor_->setHighlighter(highlighter_);
    leftColumn->addWidget(editor_->textView(), 1);
    leftColumn->addWidget(divider(Qt::Horizontal, left));
    leftColumn->addWidget(buildStatusBar());
    leftColumn->addWidget(divider(Qt::Horizontal, left));
    leftColumn->addWidget(buildScopeAndMeters());

    body->addWidget(left, 1);
    body->addWidget(divider(Qt::Vertical, this));
    body->addWidget(buildConsole());

    // The three editor properties share one handler because the editor takes its state as a whole
    // value, not property by property.
    connect(model_, &QuenmoorScratchModel::textChanged, this, [this] { updateEditor(); });
    connect(model_, &QuenmoorScratchModel::fontSizeChanged, this, [this] { updateEditor(); });
    connect(model_, &QuenmoorScratchModel::wrapsLinesChanged, this, [this] { updateEditor(); });
    connect(model_, &QuenmoorScratchModel::reevalStateChanged, this, [this] { showBadge(); });
    connect(model_, &QuenmoorScratchModel::statusMessageChanged, this, [this] { showTexts(); });
    connect(model_, &QuenmoorScratchModel::trackedSynthCountChanged, this, [this] { showTexts(); });
    // A new snippet count can change both the labels and the model's memory hint, so the banner is
    // checked along with the texts.
    connect(model_, &QuenmoorScratchModel::loadedSnippetCountChanged, this, [this] {
        showTexts();
        showMemoryHint();
    });
    connect(model_, &QuenmoorScratchModel::consoleEntriesChanged, this, [this] { showConsole(); });
    // Goes through the model's signal rather than the button's click, so picker and highlighter
    // also follow a mode change that began elsewhere. Both already show the new mode when the
    // model applies the side effects of the switch.
    connect(model_, &QuenmoorScratchModel::evalModeChanged, this,
            [this](ScratchEvalMode from, ScratchEvalMode to) {
                showModePicker();
                highlighter_->setLanguage(highlightLanguage(to));
                model_->applyModeSwitchSideEffects(from, to);
            });

    // The engine stopped by itself: its button shows that it can be started again at once, not at the
    // next sample of the statistics.
    connect(model_, &QuenmoorScratchModel::engineStoppedOnItsOwn, this, [this] { refreshStats(true); });

    engineRefresh_.setInterval(engineRefreshMs);
    // Qt's default coarse timer may drift by about 5 percent of the interval; a precise one keeps
    // the polling even.
    engineRefresh_.setTimerType(Qt::PreciseTimer);
    connect(&engineRefresh_, &QTimer::timeout, this, [this] {
        // Read before checkAudioThread, which may change the answer. Comparing the two redraws the
        // badge on the tick where the thread is first found stuck, not on every later one.
        // refreshStats comes after the check so that the engine button picks up the new state in
        // the same tick.
        const bool wasStuck = model_->isAudioThreadStuck();
        if (model_->checkAudioThread() && !wasStuck) showBadge();
        refreshStats();
        model_->refreshQueuedState();
    });
    engineRefresh_.start();

    // The labels were built empty and get their first contents here. This has to come after all
    // the build calls: showStats ends in showTexts, which writes to labels in the toolbar, the
    // status bar and the meter section.
    showStats();
    showTexts();
    showBadge();
    showConsole();
    showModePicker();
    showMemoryHint();
}

QuenmoorScratchView::~QuenmoorScratchView() = default;

QWidget* QuenmoorScratchView::buildToolbar() {
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(toolbarPadding, 6, toolbarPadding, 6);
    row->setSpacing(toolbarSpacing);

    engineButton_ = new QToolButton(bar);
    engineButton_->setAutoRaise(true);
    engineButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    engineButton_->setFont(captionFont());
    engineButton_->setIconSize(QSize(engineDotSize, engineDotSize));
    // Refreshes at once instead of waiting for the next tick. It is forced because showStats also
    // rereads the sample rate and channel count, which are not part of the compared sample.
    connect(engineButton_, &QToolButton::clicked, this, [this] {
        model_->toggleEngine();
        refreshStats(true);
    });
    row->addWidget(engineButton_);
    row->addStretch(1);
    engineSummary_ = caption({}, false, bar);
    setTextColour(engineSummary_, secondaryColor(this));
    row->addWidget(engineSummary_);
    row->addSpacing(8);
    synthsLabel_ = caption({}, false, bar);
    setTextColour(synthsLabel_, secondaryColor(this));
    row->addWidget(synthsLabel_);
    row->addSpacing(8);
    // Gets no colour here, since showTexts sets it each time, to orange or the secondary colour,
    // depending on the memory hint.
    snippetsLabel_ = caption({}, false, bar);
    snippetsLabel_->setToolTip(QStringLiteral("Compiled snippet libraries mapped this session. They can't be "
                                              "unloaded without restarting (Graph DSL mode maps none)."));
    row->addWidget(snippetsLabel_);
    return bar;
}

QWidget* QuenmoorScratchView::buildMemoryBanner() {
    memoryBanner_ = new QWidget(this);
    // A plain child widget does not paint its Window colour unless this is on, so the tint set
    // below would not show.
    memoryBanner_->setAutoFillBackground(true);
    QPalette palette = memoryBanner_->palette();
    // The blend uses the colour channels alone, with weights 0.88 and 0.12 that add up to 1. Over
    // a white window, orange's green of 149 gives 0.88 + 0.12 * 0.584, about 0.95 or 242 of 255. A
    // change of strength has to alter both weights.
    QColor tint = orange;
    tint.setAlphaF(0.12f);
    const QColor base = palette.color(QPalette::Window);
    // The tint over the window's colour, as an opaque colour.
    palette.setColor(QPalette::Window, QColor::fromRgbF(base.redF() * 0.88f + tint.redF() * 0.12f,
                                                        base.greenF() * 0.88f + tint.greenF() * 0.12f,
                                                        base.blueF() * 0.88f + tint.blueF() * 0.12f));
    memoryBanner_->setPalette(palette);
    auto* row = new QHBoxLayout(memoryBanner_);
    row->setContentsMargins(toolbarPadding, 6, toolbarPadding, 6);
    row->setSpacing(reevalBadgeSpacing);
    auto* icon = new QLabel(memoryBanner_);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(14, 14));
    row->addWidget(icon, 0, Qt::AlignTop);
    memoryBannerText_ = caption({}, false, memoryBanner_);
    memoryBannerText_->setWordWrap(true);
    row->addWidget(memoryBannerText_, 1);
    return memoryBanner_;
}

QWidget* QuenmoorScratchView::buildStatusBar() {
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(statusHPad, statusVPad, statusHPad, statusVPad);
    row->setSpacing(toolbarSpacing);

    // Groups dot and word under one parent. showBadge puts the help text on that parent, so
    // hovering over the dot shows it as well.
    auto* badge = new QWidget(bar);
    auto* badgeRow = new QHBoxLayout(badge);
    badgeRow->setContentsMargins(0, 0, 0, 0);
    badgeRow->setSpacing(reevalBadgeSpacing);
    badgeDot_ = new QLabel(badge);
    badgeDot_->setFixedSize(engineDotSize, engineDotSize);
    badgeRow->addWidget(badgeDot_);
    badgeLabel_ = caption({}, false, badge);
    setTextColour(badgeLabel_, secondaryColor(this));
    badgeRow->addWidget(badgeLabel_);
    row->addWidget(badge);

    statusLine_ = new ElidedLabel(bar);
    statusLine_->setFont(captionFont());
    setTextColour(statusLine_, secondaryColor(this));
    // The stretch gives the status line whatever width the badge and the picker leave, and
    // ElidedLabel cuts its text to fit.
    row->addWidget(statusLine_, 1);

    modeGroup_ = new QButtonGroup(bar);
    // Checking one button unchecks the one before it; showModePicker relies on this and sets just
    // the new one.
    modeGroup_->setExclusive(true);
    auto* picker = new QWidget(bar);
    auto* pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(0);
    for (ScratchEvalMode mode : allScratchEvalModes) {
        auto* segment = new QToolButton(picker);
        segment->setText(scratchEvalModeTitle(mode));
        segment->setCheckable(true);
        segment->setFont(captionFont());
        segment->setToolTip(QStringLiteral("C++ compiles a snippet shared library; Graph DSL interprets a "
                                           "generator graph instantly, no compile."));
        // The button's id is the mode's integer value. The click handler casts it back, and
        // showModePicker and modeButton look buttons up by it, so all of them have to keep the
        // same mapping.
        modeGroup_->addButton(segment, static_cast<int>(mode));
        pickerRow->addWidget(segment);
    }
    picker->setAccessibleName(QStringLiteral("Mode"));
    // idClicked comes from clicks, not from setChecked. showModePicker can therefore update the
    // buttons without calling setEvalMode again.
    connect(modeGroup_, &QButtonGroup::idClicked, this,
            [this](int id) { model_->setEvalMode(static_cast<ScratchEvalMode>(id)); });
    row->addWidget(picker);
    return bar;
}

QWidget* QuenmoorScratchView::buildScopeAndMeters() {
    auto* section = new QWidget(this);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(toolbarPadding, 6, toolbarPadding, 6);
    column->setSpacing(6);
    // A session without a scope capture gets no scope row, and the section then begins with the
    // engine header.
    if (const auto& capture = model_->session()->scope(); capture != nullptr) {
        scopeView_ = new ScratchScopeView(capture, section);
        scopeView_->setFixedHeight(scopeHeight);
        column->addWidget(scopeView_);
    }

    auto* header = new QHBoxLayout();
    auto* engineTitle = caption(QStringLiteral("Engine"), false, section);
    setTextColour(engineTitle, secondaryColor(this));
    header->addWidget(engineTitle);
    header->addStretch(1);
    engineHeaderInfo_ = caption({}, true, section);
    setTextColour(engineHeaderInfo_, secondaryColor(this));
    header->addWidget(engineHeaderInfo_);
    column->addLayout(header);

    // Adds one row of name, bar and figure, and hands the new bar and figure back through
    // references to the pointer fields. The fixed widths at both ends make the bars of all rows
    // line up. Rows appear in the order of the calls.
    auto meter = [&](const QString& label, LoadMeterBar*& bar, QLabel*& value) {
        auto* row = new QHBoxLayout();
        row->setSpacing(6);
        auto* name = caption(label, true, section);
        name->setFixedWidth(cpuLabelWidth);
        setTextColour(name, secondaryColor(this));
        row->addWidget(name);
        bar = new LoadMeterBar(section);
        row->addWidget(bar, 1);
        value = caption({}, true, section);
        value->setFixedWidth(cpuValueWidth);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        setTextColour(value, secondaryColor(this));
        row->addWidget(value);
        column->addLayout(row);
    };
    meter(QStringLiteral("CPU avg"), averageBar_, averageValue_);
    meter(QStringLiteral("CPU peak"), peakBar_, peakValue_);
    countsLabel_ = caption({}, true, section);
    setTextColour(countsLabel_, secondaryColor(this));
    column->addWidget(countsLabel_);
    return section;
}

QWidget* QuenmoorScratchView::buildConsole() {
    auto* right = new QWidget(this);
    right->setFixedWidth(consoleWidth);
    auto* column = new QVBoxLayout(right);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(right);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(statusHPad, statusVPad, statusHPad, statusVPad);
    auto* title = caption(QStringLiteral("Console"), false, header);
    setTextColour(title, secondaryColor(this));
    row->addWidget(title);
    row->addStretch(1);
    auto* clear = new QToolButton(header);
    clear->setText(QStringLiteral("Clear"));
    clear->setAutoRaise(true);
    clear->setFont(captionFont(true));
    // Asks the model to clear its entries and leaves the text alone; the rows on show are
    // rewritten by showConsole, which runs on consoleEntriesChanged.
    connect(clear, &QToolButton::clicked, this, [this] { model_->clearConsole(); });
    clearButton_ = clear;
    row->addWidget(clear);
    column->addWidget(header);
    column->addWidget(divider(Qt::Horizontal, right));

    console_ = new QTextEdit(right);
    console_->setReadOnly(true);
    console_->setFrameShape(QFrame::NoFrame);
    console_->setLineWrapMode(QTextEdit::WidgetWidth);
    // Has to follow setReadOnly, which replaces the interaction flags with its own; in the other
    // order, selecting by keyboard would be lost.
    console_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    console_->document()->setDocumentMargin(diagnosticListPadding);
    console_->setFont(captionFont());
    column->addWidget(console_, 1);
    return right;
}

// Show events can arrive many times, for instance when the window is hidden and shown again. The
// flag limits the warm-up to the first, and it is set before the call so that a nested show event
// cannot start another.
void QuenmoorScratchView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!prewarmed_) {
        prewarmed_ = true;
        // The first compiled run goes faster with the precompiled headers ready; the session runs the
        // warm-up once.
        (void)model_->session()->prewarm();
    }
}

// Samples the engine and redraws if something differs from the last sample, which spares the
// widgets needless updates on idle ticks. The stuck flag comes from the model, because the engine
// itself may still report that it is running. With force, the redraw happens even when the samples
// are equal.
void QuenmoorScratchView::refreshStats(bool force) {
    const auto& engine = model_->session()->engine();
    EngineStats sampled;
    sampled.isRunning = engine->isRunning();
    sampled.audioThreadStuck = model_->isAudioThreadStuck();
    sampled.averageCPU = engine->averageCPU();
    sampled.peakCPU = engine->peakCPU();
    sampled.synthesizerCount = engine->synthesizerCount();
    sampled.groupCount = engine->groupCount();
    if (!force && sampled == stats_) return;
    stats_ = sampled;
    showStats();
}

void QuenmoorScratchView::showStats() {
    const auto& engine = model_->session()->engine();
    const qreal ratio = devicePixelRatioF();
    // A stuck audio thread leaves the engine running on paper, yet nothing sounds.
    const bool sounding = stats_.isRunning && !stats_.audioThreadStuck;
    engineButton_->setIcon(QIcon(dotPixmap(sounding ? green : red, engineDotSize, ratio)));
    // Stuck is tested before running, since both can be true at once and the restart prompt
    // matters more. The tooltip below follows the same order.
    engineButton_->setText(stats_.audioThreadStuck ? QString::fromUtf8("audio stuck \u2014 restart")
                           : stats_.isRunning      ? QStringLiteral("engine running")
                                                   : QString::fromUtf8("\u25b6 start engine"));
    // Dimmed while sound is playing; in full text colour when the user has to start or restart the
    // engine.
    setTextColour(engineButton_, sounding ? secondaryColor(this) : primaryColor(this));
    engineButton_->setToolTip(stats_.audioThreadStuck ? QuenmoorScratchModel::silentUntilRestartText()
                              : stats_.isRunning      ? QStringLiteral("Stop the audio engine")
                                                      : QStringLiteral("Start the audio engine"));
    engineSummary_->setText(
        engineSummaryText(engine->sampleRate(), engine->numOutputChannels(), stats_.averageCPU));
    engineHeaderInfo_->setText(QString::number(wholeNumber(engine->sampleRate())) +
                               QString::fromUtf8(" Hz \u00b7 ") +
                               QString::number(engine->numOutputChannels()) + QStringLiteral(" ch"));
    averageBar_->setLoad(stats_.averageCPU);
    averageValue_->setText(percentText(stats_.averageCPU));
    peakBar_->setLoad(stats_.peakCPU);
    peakValue_->setText(percentText(stats_.peakCPU));
    // countsLabel_ shows synth and group counts from stats_, so the texts have to be rewritten
    // after each new sample.
    showTexts();
}

// Rewrites the labels fed by the model's counts and status, plus the counts line, which mixes
// stats_ with the model's snippet count. It serves several signals and showStats, so it depends on
// no particular caller.
void QuenmoorScratchView::showTexts() {
    synthsLabel_->setText(QStringLiteral("synths: ") + QString::number(model_->trackedSynthCount()));
    snippetsLabel_->setText(QStringLiteral("snippets: ") + QString::number(model_->loadedSnippetCount()));
    setTextColour(snippetsLabel_, model_->snippetMemoryHint().has_value() ? orange : secondaryColor(this));
    const QString& status = model_->statusMessage();
    // A run's status once the audio thread is stuck leads with the notice that nothing will sound: the
    // run's own words after it are what a narrow line may drop.
    const bool leadsWithNotice = status.startsWith(QuenmoorScratchModel::silentUntilRestartText());
    // Cutting in the middle keeps both the start and the end of a message. With the notice in
    // front the cut moves to the right end, so the notice is the last thing to be lost. An empty
    // status reads "Ready.".
    statusLine_->setFullText(status.isEmpty() ? QStringLiteral("Ready.") : status,
                             leadsWithNotice ? Qt::ElideRight : Qt::ElideMiddle);
    countsLabel_->setText(QStringLiteral("synths ") + QString::number(stats_.synthesizerCount) +
                          QString::fromUtf8(" \u00b7 groups ") + QString::number(stats_.groupCount) +
                          QString::fromUtf8(" \u00b7 snippets ") +
                          QString::number(model_->loadedSnippetCount()));
}

// The silent override applies to the clean state alone; dirty, compiling, failed and the other
// kinds keep their own label and colour even while the audio thread is stuck.
void QuenmoorScratchView::showBadge() {
    const ReevalState state = model_->reevalState();
    // Once the audio thread is stuck, what was run plays nowhere: the badge says so, not "clean".
    const bool silent = model_->isAudioThreadStuck() && state.kind() == ReevalState::Kind::clean;
    badgeColor_ = silent ? red : reevalBadgeColor(state);
    badgeDot_->setPixmap(dotPixmap(badgeColor_, engineDotSize, devicePixelRatioF()));
    badgeLabel_->setText(silent ? QStringLiteral("silent") : reevalBadgeLabel(state));
    const QString help = silent ? QuenmoorScratchModel::silentUntilRestartText() : reevalBadgeHelp(state);
    // Set on the container for the dot and the gap, and on the label as well, where badgeHelpText
    // reads it back.
    badgeDot_->parentWidget()->setToolTip(help);
    badgeLabel_->setToolTip(help);
}

// Shows or hides the banner and its divider as a pair. Without a hint the old text stays in the
// hidden label, which does no harm because a new hint replaces it as the banner appears.
void QuenmoorScratchView::showMemoryHint() {
    const std::optional<QString> hint = model_->snippetMemoryHint();
    memoryBannerDivider_->setVisible(hint.has_value());
    memoryBanner_->setVisible(hint.has_value());
    if (hint) memoryBannerText_->setText(*hint);
}

void QuenmoorScratchView::showModePicker() {
    // button() returns null for an id that no button has, in which case the picker stays as it is.
    if (QAbstractButton* button = modeGroup_->button(static_cast<int>(model_->evalMode())))
        button->setChecked(true);
}

// Writes one entry at the cursor, which has to stand at the end of the document. Each entry has to
// take exactly one text block, because showConsole removes old rows by counting blocks.
void QuenmoorScratchView::appendConsoleRow(QTextCursor& cursor, const ScratchConsoleEntry& entry) {
    const QColor secondary = secondaryColor(this);
    QString symbol;
    QColor symbolColour;
    QColor textColour;
    switch (entry.kind) {
    case ScratchConsoleEntry::Kind::message:
        symbol = QString::fromUtf8("\u203a");
        symbolColour = textColour = cyan;
        break;
    case ScratchConsoleEntry::Kind::error:
        symbol = QString::fromUtf8("\u2717");
        symbolColour = red;
        textColour = primaryColor(this);
        break;
    case ScratchConsoleEntry::Kind::info:
        symbol = QString::fromUtf8("\u00b7");
        symbolColour = textColour = secondary;
        break;
    }
    const auto coloured = [](const QColor& colour) {
        QTextCharFormat format;
        format.setForeground(colour);
        return format;
    };
    // One block per entry; the lines of a text of several lines stay in its block.
    if (!cursor.atStart()) {
        QTextBlockFormat block;
        block.setBottomMargin(2);
        cursor.insertBlock(block);
    }
    // The no-break space keeps the symbol on the same line as what follows when the row wraps.
    cursor.insertText(symbol + QChar(0x00a0), coloured(symbolColour));
    if (entry.location) cursor.insertText(*entry.location + QChar(0x00a0), coloured(secondary));
    QString text = entry.text;
    // insertText turns a newline into a new block, which would make one entry count as several. A
    // line separator breaks the line inside the block, so "a\nb" shows two lines but remains one
    // row.
    text.replace(QChar(u'\n'), QChar::LineSeparator);
    cursor.insertText(text, coloured(textColour));
}

// Brings the console up to date with as little rewriting as possible. Say ids 5 to 9 are shown and
// the model now holds 7 to 11: 7 lies within the shown run and 11 is past its end, so two rows are
// dropped, 7 to 9 stay, and 10 and 11 are appended. If the two runs do not overlap, for example
// after a clear, the document is emptied first.
void QuenmoorScratchView::showConsole() {
    const auto& entries = model_->consoleEntries();
    clearButton_->setEnabled(!entries.empty());
    QTextDocument* document = console_->document();
    // Ids grow by one and entries leave only from the front, so the rows shown are a run of ids: drop the
    // rows of entries the model let go and add the new ones, rather than writing every row again.
    const bool continues = shownCount_ > 0 && !entries.empty() && entries.front().id >= shownFirstId_ &&
                           entries.front().id <= shownLastId_ && entries.back().id >= shownLastId_;
    QTextCursor cursor(document);
    if (!continues) {
        document->clear();
        shownCount_ = 0;
    } else if (const int64_t dropped = entries.front().id - shownFirstId_; dropped > 0) {
        cursor.movePosition(QTextCursor::Start);
        // Selects from the start across one block per dropped entry, separators included, so no
        // blank row remains. The front id is at most shownLastId_ here, so at least one shown row
        // is left to step onto.
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(dropped));
        cursor.removeSelectedText();
        shownCount_ -= dropped;
    }
    cursor.movePosition(QTextCursor::End);
    for (const ScratchConsoleEntry& entry : entries) {
        // Skips rows already in the document. The count is tested too because shownLastId_ is 0
        // when nothing is shown, and an entry with id 0 would otherwise be passed over.
        if (shownCount_ > 0 && entry.id <= shownLastId_) continue;
        appendConsoleRow(cursor, entry);
        ++shownCount_;
    }
    shownFirstId_ = entries.empty() ? 0 : entries.front().id;
    shownLastId_ = entries.empty() ? 0 : entries.back().id;
    // The newest entry in view.
    console_->verticalScrollBar()->setValue(console_->verticalScrollBar()->maximum());
}

// Sends the model's text, font size and wrapping together, whichever of them changed, so the
// editor gets a complete and matching state.
void QuenmoorScratchView::updateEditor() {
    ScratchEditorValue value;
    value.text = model_->text();
    value.fontSize = model_->fontSize();
    value.wrapsLines = model_->wrapsLines();
    editor_->update(value);
}

QString QuenmoorScratchView::engineButtonText() const {
    return engineButton_->text();
}
// Returns the whole status, however narrow the line is; statusLineShownText returns what is left
// of it after the cut.
QString QuenmoorScratchView::statusLineText() const {
    return statusLine_->fullText();
}
QString QuenmoorScratchView::statusLineShownText() const {
    return statusLine_->text();
}
QString QuenmoorScratchView::badgeLabelText() const {
    return badgeLabel_->text();
}
QString QuenmoorScratchView::badgeHelpText() const {
    return badgeLabel_->toolTip();
}
QString QuenmoorScratchView::consoleText() const {
    return console_->toPlainText();
}
// Uses isHidden, not isVisible: isVisible is also false while the window itself is not on screen,
// whereas isHidden tells whether the banner was switched off.
bool QuenmoorScratchView::isMemoryBannerShown() const {
    return !memoryBanner_->isHidden();
}
// Null if the picker has no button for the mode.
QAbstractButton* QuenmoorScratchView::modeButton(ScratchEvalMode mode) const {
    return modeGroup_->button(static_cast<int>(mode));
}
QAbstractButton* QuenmoorScratchView::clearConsoleButton() const {
    return clearButton_;
}

void QuenmoorScratchView::runSnippet(bool additive) {
    model_->run(additive);
}

// Passes no text, because the editor's selection callback has been handing the selection to the
// model as it changes.
void QuenmoorScratchView::runSelection() {
    model_->runSelection();
}

// Cancelling the dialog returns no path and changes nothing. A std::exception thrown while loading
// goes to the model with the path, so it is reported there instead of escaping into Qt's event
// handling.
void QuenmoorScratchView::presentOpenPanel(ScratchDialogs& dialogs) {
    const std::optional<std::filesystem::path> path = dialogs.chooseSnippetToOpen(window());
    if (!path) return;
    try {
        model_->load(*path);
    } catch (const std::exception& error) {
        model_->reportLoadError(*path, error);
    }
}

void QuenmoorScratchView::saveOrPromptForLocation(ScratchDialogs& dialogs) {
    // Taken as a copy, so the path is still the one that was tried when an error is reported,
    // whatever save does to the model's document.
    const std::optional<std::filesystem::path> path = model_->documentURL();
    if (!path) {
        presentSavePanel(dialogs);
        return;
    }
    try {
        model_->save(*path);
    } catch (const std::exception& error) {
        model_->reportSaveError(*path, error);
    }
}

// Asks for a place even if the document already has one, and suggests its present file name
// without the folder: songs/beat.cpp suggests "beat.cpp". A document without a path is offered
// "snippet.cpp".
void QuenmoorScratchView::presentSavePanel(ScratchDialogs& dialogs) {
    const std::optional<std::filesystem::path>& document = model_->documentURL();
    const QString suggested =
        document ? QString::fromStdString(document->filename().string()) : QStringLiteral("snippet.cpp");
    const std::optional<std::filesystem::path> path = dialogs.chooseSnippetSaveLocation(window(), suggested);
    if (!path) return;
    try {
        model_->save(*path);
    } catch (const std::exception& error) {
        model_->reportSaveError(*path, error);
    }
}

QWidget* QuenmoorScratchView::buildFindBar() {
    findBar_ = new QWidget(this);
    auto* row = new QHBoxLayout(findBar_);
    row->setContentsMargins(toolbarPadding, 4, toolbarPadding, 4);
    row->setSpacing(toolbarSpacing);
    auto* title = caption(QStringLiteral("Find"), false, findBar_);
    setTextColour(title, secondaryColor(this));
    row->addWidget(title);
    findField_ = new QLineEdit(findBar_);
    findField_->setFont(captionFont());
    findField_->setClearButtonEnabled(true);
    row->addWidget(findField_, 1);
    // Enter searches and leaves the focus in the field, so pressing it again goes on to the next
    // match.
    connect(findField_, &QLineEdit::returnPressed, this, [this] { findNext(); });
    // The widget context limits Escape to moments when the field itself has the focus, so the key
    // keeps its meaning in the editor and elsewhere.
    auto* close =
        new QShortcut(QKeySequence(Qt::Key_Escape), findField_, nullptr, nullptr, Qt::WidgetShortcut);
    connect(close, &QShortcut::activated, this, [this] {
        // Hiding the bar would leave the keyboard without a useful target, so the focus goes back
        // to the editor.
        findBar_->hide();
        editor_->textView()->setFocus();
    });
    findBar_->hide();
    return findBar_;
}

// Selecting the old search text lets the user type over it at once, or press Enter to search for
// it again.
void QuenmoorScratchView::showFindBar() {
    findBar_->show();
    findField_->setFocus();
    findField_->selectAll();
}

// Searches on from the cursor and wraps around once. If the word stands only above the cursor, the
// first find fails, the cursor goes to the top, and the second find reaches it. An empty field
// leaves the cursor where it is.
void QuenmoorScratchView::findNext() {
    const QString needle = findField_->text();
    if (needle.isEmpty()) return;
    ScratchTextView* view = editor_->textView();
    if (view->find(needle)) return;
    // From the top again.
    QTextCursor cursor = view->textCursor();
    cursor.movePosition(QTextCursor::Start);
    view->setTextCursor(cursor);
    view->find(needle);
}

} // namespace QuenmoorLiveCompileUI
