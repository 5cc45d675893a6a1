#pragma once

// The render panel's extension: the audio file format (ten choices, the last one chosen remembered in the
// user settings) and the duration in seconds. It keeps the panel's name field's extension in step with the
// chosen format. The menu's render command makes a non-native save dialog, attaches the accessory with
// attachTo(), runs the dialog, reads the duration with parseDuration() and the format with
// formatForIndex(), and asks renderTargetPath() for the file to write.

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>

class QComboBox;
class QFileDialog;
class QLineEdit;

namespace QuenmoorLiveCompileUI {

struct RenderFormatChoice {
    /// What the popup shows.
    const char* label;
    QuenmoorSynth::AudioFileFormat format;
    /// What the settings remember.
    const char* token;
    /// The file extension, without the dot.
    const char* fileExtension;
};

class RenderOptionsAccessory : public QWidget {
    Q_OBJECT

public:
    /// The ten choices in popup order.
    static const std::array<RenderFormatChoice, 10>& formatChoices();
    /// The settings key of the remembered choice's token.
    static const char* const formatTokenKey;
    /// The choice assumed when none is remembered, or a remembered one is no longer offered.
    static constexpr int defaultFormatIndex = 4;

    /// The popup preselects the remembered choice, the duration field shows `duration` with two decimals,
    /// and the name field (held weakly; may be null) becomes `baseName`, ".", and the choice's extension.
    RenderOptionsAccessory(QString baseName, QLineEdit* nameField, double duration,
                           QWidget* parent = nullptr);

    /// Makes `dialog` non-native, adds an accessory under its controls (its name field followed) and
    /// returns it; the dialog owns it. With a sample rate, only the formats writable at it are offered
    /// (offerFormatsWritableAt).
    static RenderOptionsAccessory* attachTo(QFileDialog& dialog, const QString& baseName, double duration,
                                            std::optional<double> sampleRate = std::nullopt);

    /// Offers only the formats that can be written at `sampleRate`, the rate a render runs at: a row whose
    /// encoder does not take it (AAC above 96 kHz) is disabled with the reason as its tooltip, and when it
    /// was the preselected one, the default row is preselected instead.
    void offerFormatsWritableAt(double sampleRate);
    /// Why a file of `format` cannot be written at `sampleRate` ("AAC takes only 7350, ... and 96000 Hz, not
    /// 192000 Hz"); nothing when it can.
    static std::optional<QString> unwritableReason(QuenmoorSynth::AudioFileFormat format, double sampleRate);

    QComboBox* formatPopup() const noexcept { return formatPopup_; }
    QLineEdit* durationField() const noexcept { return durationField_; }
    const QString& baseName() const noexcept { return baseName_; }

    /// Blanks and tabs trimmed from both ends, the rest read as a number whatever the process locale; only
    /// a finite number above 0 is a duration.
    static std::optional<double> parseDuration(const QString& text);
    /// The popup index of the remembered token; defaultFormatIndex when none is remembered or it is unknown.
    static int storedFormatIndex();
    /// The format and extension of a popup index; CAF (32-bit float) for an index outside the table.
    static QuenmoorSynth::AudioFileFormat formatForIndex(int index);
    static QString extensionForIndex(int index);

    /// The name field's text without its extension (the base name when that leaves nothing), ".", and the
    /// selected choice's extension.
    void syncNameFieldExtension();

public slots:
    /// The popup's action: follows the name field and remembers the choice.
    void formatChanged();

private:
    QComboBox* formatPopup_;
    QLineEdit* durationField_;
    QString baseName_;
    QPointer<QLineEdit> nameField_;
};

/// The format row a render uses for the path the panel confirmed: the chosen row when the typed extension
/// is its own or none of the rows'; else the first row whose extension was typed (case ignored), so that a
/// typed "out.wav" writes a WAV file whatever the popup still shows.
int renderFormatIndexForTypedPath(const std::filesystem::path& confirmed, int formatIndex);

/// The file a render writes for the path the panel confirmed: that path with the chosen format's extension
/// in place of its own. When that is another file which exists already, the panel's confirmation did not
/// cover it: `confirmReplace` is asked, and nothing is answered when it does not agree.
std::optional<std::filesystem::path>
renderTargetPath(const std::filesystem::path& confirmed, int formatIndex,
                 const std::function<bool(const std::filesystem::path&)>& confirmReplace);

} // namespace QuenmoorLiveCompileUI
