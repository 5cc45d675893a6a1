/*
 * Builds the format and duration controls added to a save dialog, then settles which format and
 * file a confirmed path stands for. One table orders the popup rows, so a row's index leads to its
 * format, its settings token and its extension. When the user picks a row, the name field's
 * extension follows and the token is stored; the next accessory reads it back to preselect its
 * row. renderTargetPath() trusts the index it is given, so renderFormatIndexForTypedPath() has to
 * run first if a typed extension is to win: with the CAF row, "out.wav" would otherwise become
 * "out.caf".
 */
#include "QuenmoorLiveCompileUI/RenderOptionsAccessory.hpp"

#include "QuenmoorLiveCompileUI/ScratchText.hpp"

#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStandardItemModel>

#include <cmath>

namespace QuenmoorLiveCompileUI {

namespace fs = std::filesystem;
using QuenmoorSynth::AudioFileFormat;

namespace {

QSettings scratchSettings() {
    return QSettings(QStringLiteral("Quenmoor"), QStringLiteral("QuenmoorScratch"));
}

/// `name` without its last extension; a name whose only dot leads it has none.
QString withoutExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    // Only the last dot counts: "take.1.wav" gives "take.1". No dot gives -1, which also leaves
    // the name whole.
    return dot > 0 ? name.left(dot) : name;
}

bool isBlankOrTab(QChar c) {
    return c == u' ' || c == u'\t';
}

} // namespace

const char* const RenderOptionsAccessory::formatTokenKey = "com.quenmoor.scratch.renderFormatToken";

const std::array<RenderFormatChoice, 10>& RenderOptionsAccessory::formatChoices() {
    // The order carries meaning: defaultFormatIndex (4) has to stay the 32-bit CAF row, and a
    // typed extension picks the first row that has it, so "wav" means row 0. A token that is
    // renamed no longer matches what users have stored, and their choice falls back to the
    // default.
    static const std::array<RenderFormatChoice, 10> choices{{
        {"WAV — 32-bit float", AudioFileFormat::wavFloat32, "wavF32", "wav"},
        {"WAV — 16-bit integer", AudioFileFormat::wavInt16, "wavI16", "wav"},
        {"WAV — 24-bit integer", AudioFileFormat::wavInt24, "wavI24", "wav"},
        {"AIFF — 32-bit float", AudioFileFormat::aiffFloat32, "aiffF32", "aiff"},
        {"CAF — 32-bit float (uncapped)", AudioFileFormat::cafFloat32, "cafF32", "caf"},
        {"RF64 WAV — 32-bit float (>4 GB)", AudioFileFormat::rf64Float32, "rf64F32", "wav"},
        {"RF64 WAV — 24-bit integer (>4 GB)", AudioFileFormat::rf64Int24, "rf64I24", "wav"},
        {"AAC — 256 kbps (M4A)", AudioFileFormat::aacHigh, "aacHigh", "m4a"},
        {"AAC — 128 kbps (M4A)", AudioFileFormat::aacMedium, "aacMedium", "m4a"},
        {"Apple Lossless (M4A)", AudioFileFormat::alac, "alac", "m4a"},
    }};
    return choices;
}

RenderOptionsAccessory::RenderOptionsAccessory(QString baseName, QLineEdit* nameField, double duration,
                                               QWidget* parent)
    : QWidget(parent)
    , formatPopup_(new QComboBox(this))
    , durationField_(new QLineEdit(this))
    , baseName_(std::move(baseName))
    , nameField_(nameField) {
    resize(380, 96);
    for (const RenderFormatChoice& choice : formatChoices())
        formatPopup_->addItem(QString::fromUtf8(choice.label));
    formatPopup_->setCurrentIndex(storedFormatIndex());
    durationField_->setText(fixedTwoDecimals(duration));
    durationField_->setMinimumWidth(80);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    auto* formatLabel = new QLabel(QStringLiteral("Format:"), this);
    auto* durationLabel = new QLabel(QStringLiteral("Duration (s):"), this);
    grid->addWidget(formatLabel, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(formatPopup_, 0, 1);
    grid->addWidget(durationLabel, 1, 0, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(durationField_, 1, 1);

    // `activated` is emitted only for the user's own choice, so preselecting a row in code never
    // overwrites the remembered format.
    connect(formatPopup_, &QComboBox::activated, this, &RenderOptionsAccessory::formatChanged);
    if (nameField_)
        nameField_->setText(baseName_ + QStringLiteral(".") +
                            extensionForIndex(formatPopup_->currentIndex()));
}

RenderOptionsAccessory* RenderOptionsAccessory::attachTo(QFileDialog& dialog, const QString& baseName,
                                                         double duration, std::optional<double> sampleRate) {
    // This has to come before the lookups below: the "fileNameEdit" child and the grid layout
    // belong to Qt's own dialog, not to a native one. If the field is not found, the accessory
    // works without a name field.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    auto* nameField = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* accessory = new RenderOptionsAccessory(baseName, nameField, duration, &dialog);
    // Runs after the constructor has preselected the remembered row, so it can still replace that
    // row and the extension already written to the name field.
    if (sampleRate) accessory->offerFormatsWritableAt(*sampleRate);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
        grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount());
    else if (dialog.layout() != nullptr)
        dialog.layout()->addWidget(accessory);
    return accessory;
}

std::optional<QString> RenderOptionsAccessory::unwritableReason(AudioFileFormat format, double sampleRate) {
    if (QuenmoorSynth::takesSampleRate(format, sampleRate)) return std::nullopt;
    const auto rates = QuenmoorSynth::encoderSampleRates(format);
    // Twelve significant digits keep a fractional rate such as 44100.25 intact; Qt's default of
    // six would round it.
    const QString rate = QString::number(sampleRate, 'g', 12) + QStringLiteral(" Hz");
    if (rates.empty()) return QStringLiteral("No file can be written at ") + rate + QStringLiteral(".");
    return QStringLiteral("AAC takes only ") +
           QString::fromStdString(QuenmoorSynth::sampleRateListText(rates)) +
           QStringLiteral(", not the engine's ") + rate + QStringLiteral(".");
}

void RenderOptionsAccessory::offerFormatsWritableAt(double sampleRate) {
    auto* rows = qobject_cast<QStandardItemModel*>(formatPopup_->model());
    if (rows == nullptr) return;
    const auto& choices = formatChoices();
    for (size_t i = 0; i < choices.size(); ++i) {
        const std::optional<QString> reason = unwritableReason(choices[i].format, sampleRate);
        QStandardItem* row = rows->item(static_cast<int>(i));
        // Set in both directions, so a later call with another rate enables rows again and clears
        // their tooltips.
        row->setEnabled(!reason);
        row->setToolTip(reason.value_or(QString()));
    }
    // Disabling a row does not deselect it, so the selection is moved here. Doing so in code does
    // not emit `activated`: the name field must be synced by hand, and the remembered format stays
    // as the user left it.
    if (unwritableReason(formatForIndex(formatPopup_->currentIndex()), sampleRate)) {
        formatPopup_->setCurrentIndex(defaultFormatIndex);
        syncNameFieldExtension();
    }
}

std::optional<double> RenderOptionsAccessory::parseDuration(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    // The bounds test stops at the end of an all-blank text, leaving an empty range that the
    // second loop skips.
    while (first < last && isBlankOrTab(text[first]))
        ++first;
    while (last > first && isBlankOrTab(text[last - 1]))
        --last;
    const std::optional<double> value =
        QuenmoorSynth::parseDouble(text.mid(first, last - first).toStdString());
    // The finite test turns away infinity and NaN, the comparison zero and negative numbers: "
    // 2.5\t" gives 2.5, "0" gives nothing.
    if (!value || !std::isfinite(*value) || !(*value > 0)) return std::nullopt;
    return value;
}

int RenderOptionsAccessory::storedFormatIndex() {
    const QString stored =
        scratchSettings().value(QString::fromLatin1(formatTokenKey), QStringLiteral("cafF32")).toString();
    const auto& choices = formatChoices();
    for (size_t i = 0; i < choices.size(); ++i)
        if (stored == QString::fromLatin1(choices[i].token)) return static_cast<int>(i);
    return defaultFormatIndex;
}

AudioFileFormat RenderOptionsAccessory::formatForIndex(int index) {
    // The range is tested before the cast because a combo box without a selection reports -1,
    // which would turn into a huge index. The fallback here and the one in extensionForIndex()
    // must name the same format.
    if (index < 0 || index >= static_cast<int>(formatChoices().size())) return AudioFileFormat::cafFloat32;
    return formatChoices()[static_cast<size_t>(index)].format;
}

QString RenderOptionsAccessory::extensionForIndex(int index) {
    if (index < 0 || index >= static_cast<int>(formatChoices().size())) return QStringLiteral("caf");
    return QString::fromLatin1(formatChoices()[static_cast<size_t>(index)].fileExtension);
}

void RenderOptionsAccessory::syncNameFieldExtension() {
    if (!nameField_) return;
    QString name = withoutExtension(nameField_->text());
    if (name.isEmpty()) name = baseName_;
    nameField_->setText(name + QStringLiteral(".") + extensionForIndex(formatPopup_->currentIndex()));
}

void RenderOptionsAccessory::formatChanged() {
    syncNameFieldExtension();
    const int index = formatPopup_->currentIndex();
    // The token is stored rather than the index, so a remembered choice survives a reordering of
    // the table.
    if (index >= 0 && index < static_cast<int>(formatChoices().size()))
        scratchSettings().setValue(QString::fromLatin1(formatTokenKey),
                                   QString::fromLatin1(formatChoices()[static_cast<size_t>(index)].token));
}

int renderFormatIndexForTypedPath(const fs::path& confirmed, int formatIndex) {
    // The path's extension includes its dot, which mid(1) drops: ".WAV" becomes "wav", and no
    // extension stays empty.
    const QString typed = QString::fromStdString(confirmed.extension().string()).mid(1).toLower();
    // The chosen row is tested before the search, since several rows share an extension: with row
    // 2 (24-bit WAV), "out.wav" stays 2 instead of falling to row 0.
    if (typed.isEmpty() || typed == RenderOptionsAccessory::extensionForIndex(formatIndex))
        return formatIndex;
    const auto& choices = RenderOptionsAccessory::formatChoices();
    // With the CAF row chosen, "out.aiff" gives row 3, while "out.xyz" matches no row and keeps
    // the chosen one.
    for (size_t i = 0; i < choices.size(); ++i)
        if (typed == QLatin1String(choices[i].fileExtension)) return static_cast<int>(i);
    return formatIndex;
}

std::optional<fs::path> renderTargetPath(const fs::path& confirmed, int formatIndex,
                                         const std::function<bool(const fs::path&)>& confirmReplace) {
    // The typed extension in any case ("out.WAV") already is the format's.
    const QString typed = QString::fromStdString(confirmed.extension().string()).mid(1).toLower();
    if (typed == RenderOptionsAccessory::extensionForIndex(formatIndex)) return confirmed;
    fs::path target = confirmed;
    // Replaces only the last extension, or adds one: for CAF, both "take.xyz" and "take" become
    // "take.caf".
    target.replace_extension(RenderOptionsAccessory::extensionForIndex(formatIndex).toStdString());
    if (target == confirmed) return target;
    // A path that cannot even be looked at (its status unknown) counts as taken: better to ask than to
    // overwrite.
    std::error_code failed;
    // symlink_status() does not follow links, so a link whose target is gone still counts as
    // taken. The error_code overload reports a failure through the type instead of throwing.
    const bool taken = fs::symlink_status(target, failed).type() != fs::file_type::not_found;
    // The callback is called only for a taken path, and must not be empty then, as calling an
    // empty std::function throws.
    if (taken && !confirmReplace(target)) return std::nullopt;
    return target;
}

} // namespace QuenmoorLiveCompileUI
