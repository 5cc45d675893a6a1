// The render panel's accessory: the ten format choices, the remembered choice, the duration field read the
// same way under any locale, the name field following the chosen format, and the file a render writes,
// which must be confirmed again when the format's extension makes it another file that exists.

#include "QuenmoorLiveCompileUI/RenderOptionsAccessory.hpp"
#include "tests/QuenmoorLiveCompileUI/QtPrinting.hpp"

#include "tests/support/OutsideTools.hpp"

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QSettings>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompileUI;
using QuenmoorSynth::AudioFileFormat;
namespace fs = std::filesystem;

namespace {

// Sets up the state a test starts from. The settings outlive a test, so a test that depends on the
// remembered choice writes it first. An empty token removes the entry instead of storing an empty
// string, which gives the case of a user who never chose a format.
void rememberToken(const QString& token) {
    QSettings settings(QStringLiteral("Quenmoor"), QStringLiteral("QuenmoorScratch"));
    if (token.isEmpty())
        settings.remove(QString::fromLatin1(RenderOptionsAccessory::formatTokenKey));
    else
        settings.setValue(QString::fromLatin1(RenderOptionsAccessory::formatTokenKey), token);
}

QString rememberedToken() {
    // A fresh QSettings on the same organisation and application names sees what another instance
    // in this process has just written. A missing entry reads as an empty string.
    return QSettings(QStringLiteral("Quenmoor"), QStringLiteral("QuenmoorScratch"))
        .value(QString::fromLatin1(RenderOptionsAccessory::formatTokenKey))
        .toString();
}

} // namespace

TEST(RenderOptions, TheTenChoicesInPopupOrder) {
    const auto& choices = RenderOptionsAccessory::formatChoices();
    const std::vector<std::string> labels{"WAV — 32-bit float",
                                          "WAV — 16-bit integer",
                                          "WAV — 24-bit integer",
                                          "AIFF — 32-bit float",
                                          "CAF — 32-bit float (uncapped)",
                                          "RF64 WAV — 32-bit float (>4 GB)",
                                          "RF64 WAV — 24-bit integer (>4 GB)",
                                          "AAC — 256 kbps (M4A)",
                                          "AAC — 128 kbps (M4A)",
                                          "Apple Lossless (M4A)"};
    const std::vector<std::string> tokens{"wavF32",  "wavI16",  "wavI24",  "aiffF32",   "cafF32",
                                          "rf64F32", "rf64I24", "aacHigh", "aacMedium", "alac"};
    const std::vector<std::string> extensions{"wav", "wav", "wav", "aiff", "caf",
                                              "wav", "wav", "m4a", "m4a",  "m4a"};
    // Row i of the popup must also be entry i of allAudioFileFormats, because a bare row index
    // stands for a format throughout these tests. Inserting or moving a row therefore means
    // changing both lists together, along with the row numbers used below.
    for (size_t i = 0; i < choices.size(); ++i) {
        EXPECT_EQ(choices[i].label, labels[i]);
        EXPECT_EQ(choices[i].token, tokens[i]);
        EXPECT_EQ(choices[i].fileExtension, extensions[i]);
        EXPECT_EQ(choices[i].format, QuenmoorSynth::allAudioFileFormats[i]) << i;
    }
    // An index outside the rows falls back to CAF at either end: -1 is what a combo box reports
    // with nothing selected, and 10 is one past the last row.
    EXPECT_EQ(RenderOptionsAccessory::formatForIndex(-1), AudioFileFormat::cafFloat32);
    EXPECT_EQ(RenderOptionsAccessory::extensionForIndex(10), "caf");
    EXPECT_EQ(RenderOptionsAccessory::formatForIndex(1), AudioFileFormat::wavInt16);
}

TEST(RenderOptions, DurationsAreReadTheSameUnderAnyLocale) {
    // With a null locale, setlocale only reports the current one. The result is copied into a
    // string because a later call may overwrite the buffer it points to, and the old locale is put
    // back at the end.
    const std::string old = std::setlocale(LC_ALL, nullptr);
    // German writes the decimal separator as a comma, so a parser that followed the C locale would
    // stop at the point in "2.5" and read 2.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "locales-all is needed";
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // Spaces and tabs around the number are dropped but a line break is not, and the rest must be
    // a number to its last character, so "2.5s" is refused. Zero, negative and non-finite values
    // give no duration either.
    for (const Case& c :
         {Case{"2.5", 2.5}, Case{" \t2.5\t ", 2.5}, Case{"5.00", 5.0}, Case{"+3", 3.0}, Case{"1e3", 1000.0},
          Case{"2.5s", std::nullopt}, Case{"2,5", std::nullopt}, Case{"0", std::nullopt},
          Case{"-1", std::nullopt}, Case{"", std::nullopt}, Case{"  ", std::nullopt},
          Case{"inf", std::nullopt}, Case{"nan", std::nullopt}, Case{"abc", std::nullopt},
          Case{"\n2.5", std::nullopt}, Case{"2.5\n", std::nullopt}})
        EXPECT_EQ(RenderOptionsAccessory::parseDuration(QString::fromUtf8(c.text)), c.expected)
            << '"' << c.text << '"';
    // Writing the duration must ignore the locale as reading does: the field starts with two
    // decimals and a point, a text that parseDuration accepts again.
    RenderOptionsAccessory accessory("render", nullptr, 5.0);
    EXPECT_EQ(accessory.durationField()->text(), "5.00");
    std::setlocale(LC_ALL, old.c_str());
}

TEST(RenderOptions, TheRememberedChoiceIsPreselectedAndAnUnknownOneGivesCAF) {
    rememberToken("");
    EXPECT_EQ(RenderOptionsAccessory::storedFormatIndex(), 4);
    rememberToken("aiffF32");
    EXPECT_EQ(RenderOptionsAccessory::storedFormatIndex(), 3);
    // A token that matches no row is treated like a missing one and gives row 4, and the accessory
    // built below starts on that row.
    rememberToken("mp3High");
    EXPECT_EQ(RenderOptionsAccessory::storedFormatIndex(), 4);
    RenderOptionsAccessory accessory("render", nullptr, 5.0);
    EXPECT_EQ(accessory.formatPopup()->currentText(), QString::fromUtf8("CAF — 32-bit float (uncapped)"));
    EXPECT_EQ(accessory.formatPopup()->count(), 10);
}

TEST(RenderOptions, TheNameFieldFollowsTheChosenFormatAndTheChoiceIsRemembered) {
    rememberToken("wavI16");
    QLineEdit nameField;
    RenderOptionsAccessory accessory("render", &nameField, 5.0);
    EXPECT_EQ(nameField.text(), "render.wav");

    accessory.formatPopup()->setCurrentIndex(3); // AIFF — 32-bit float
    // The handler is called by hand after the index is set, so the checks do not depend on which
    // combo box signal runs it.
    accessory.formatChanged();
    EXPECT_EQ(nameField.text(), "render.aiff");
    EXPECT_EQ(rememberedToken(), "aiffF32");

    // Only the last extension is replaced: with row 9, "take.two.wav" keeps "take.two" and gains
    // "m4a".
    nameField.setText("take.two.wav");
    accessory.formatPopup()->setCurrentIndex(9);
    accessory.formatChanged();
    EXPECT_EQ(nameField.text(), "take.two.m4a");

    // With no name left to keep, the base name given to the constructor comes back, followed by
    // the extension of the row.
    nameField.clear();
    accessory.formatPopup()->setCurrentIndex(4);
    accessory.formatChanged();
    EXPECT_EQ(nameField.text(), "render.caf");

    accessory.formatPopup()->setCurrentIndex(-1); // nothing selected: CAF, nothing remembered
    accessory.formatChanged();
    EXPECT_EQ(nameField.text(), "render.caf");
    EXPECT_EQ(rememberedToken(), "cafF32");
}

TEST(RenderOptions, TheAccessorySitsInAFileDialogAndFollowsItsNameField) {
    rememberToken("wavF32");
    QFileDialog dialog;
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    RenderOptionsAccessory* accessory = RenderOptionsAccessory::attachTo(dialog, "render", 5.0);
    // This is the object name of the name field in Qt's own file dialog. A native platform dialog
    // has no such child widget.
    auto* nameField = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(nameField, nullptr);
    EXPECT_EQ(nameField->text(), "render.wav");
    EXPECT_TRUE(dialog.isAncestorOf(accessory));
    accessory->formatPopup()->setCurrentIndex(4);
    accessory->formatChanged();
    EXPECT_EQ(nameField->text(), "render.caf");
}

// A 192 kHz engine was offered AAC, whose encoder takes 96 kHz at most, and the render failed with
// "Invalid argument". At such rates the AAC rows are disabled, saying why, and a remembered AAC choice gives
// way to the default; at 48 kHz all ten rows are offered.
TEST(RenderOptions, OnlyFormatsWritableAtTheEnginesRateAreOffered) {
    rememberToken("aacHigh");
    struct Case {
        double sampleRate;
        bool aacOffered;
    };
    // 12345 Hz lies well below 96 kHz and is still refused, so the rate has to be one of the
    // listed ones and not merely under a limit.
    for (const Case c : {Case{48000, true}, Case{96000, true}, Case{192000, false}, Case{176400, false},
                         Case{12345, false}}) {
        SCOPED_TRACE(c.sampleRate);
        QFileDialog dialog;
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        RenderOptionsAccessory* accessory =
            RenderOptionsAccessory::attachTo(dialog, "render", 5.0, c.sampleRate);
        // The enabled flag and the tooltip of a single row live in the combo box's item model,
        // which is a QStandardItemModel by default.
        auto* rows = qobject_cast<QStandardItemModel*>(accessory->formatPopup()->model());
        ASSERT_NE(rows, nullptr);
        for (int row = 0; row < 10; ++row) {
            const bool aac = row == 7 || row == 8;
            EXPECT_EQ(rows->item(row)->isEnabled(), !aac || c.aacOffered) << row;
            // QString::number keeps six significant digits by default, so 192000 and 176400 appear
            // in full and not in exponent form.
            if (aac && !c.aacOffered)
                EXPECT_EQ(
                    rows->item(row)->toolTip(),
                    "AAC takes only 7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, "
                    "64000, 88200 and 96000 Hz, not the engine's " +
                        QString::number(c.sampleRate) + " Hz.");
        }
        // The remembered aacHigh is row 7. Where that row is disabled, the selection moves to row
        // 4 and the name field takes its extension too.
        EXPECT_EQ(accessory->formatPopup()->currentIndex(), c.aacOffered ? 7 : 4);
        EXPECT_EQ(dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(),
                  c.aacOffered ? "render.m4a" : "render.caf");
        // Apple Lossless shares the m4a extension with AAC but not its list of rates, so no reason
        // is given against it even at 12345 Hz.
        EXPECT_EQ(RenderOptionsAccessory::unwritableReason(AudioFileFormat::alac, c.sampleRate),
                  std::nullopt);
    }
    // Clears the entry so that the AAC choice does not carry over into whatever reads the settings
    // next.
    rememberToken("");
}

TEST(RenderOptions, AnotherExistingFileMadeByTheFormatsExtensionIsConfirmedAgain) {
    QuenmoorTest::TemporaryFolder folder;
    const fs::path confirmed = folder / "take.wav";
    // Collects the path of each question across the whole test and is not cleared between steps,
    // so the final comparison also proves that no other step before it asked.
    std::vector<fs::path> asked;
    const auto decline = [&](const fs::path& path) {
        asked.push_back(path);
        return false;
    };
    const auto accept = [&](const fs::path& path) {
        asked.push_back(path);
        return true;
    };

    // Nothing there yet: the format's extension replaces the confirmed one without a question.
    EXPECT_EQ(renderTargetPath(confirmed, 4, decline), folder / "take.caf");
    EXPECT_TRUE(asked.empty());
    // The confirmed file itself was confirmed by the panel.
    QuenmoorTest::writeFileBytes(confirmed, {1});
    // Row 1 is a WAV row, so the extension already fits and the path stays the same. The file
    // exists, yet no second question is due.
    EXPECT_EQ(renderTargetPath(confirmed, 1, decline), confirmed);
    EXPECT_TRUE(asked.empty());
    // Another file that exists: asked, and a refusal renders nothing.
    QuenmoorTest::writeFileBytes(folder / "take.caf", {1});
    EXPECT_EQ(renderTargetPath(confirmed, 4, decline), std::nullopt);
    EXPECT_EQ(renderTargetPath(confirmed, 4, accept), folder / "take.caf");
    EXPECT_EQ(asked, (std::vector<fs::path>{folder / "take.caf", folder / "take.caf"}));
    // A name without an extension gets one.
    EXPECT_EQ(renderTargetPath(folder / "render", 7, decline), folder / "render.m4a");
    // A format's extension typed in capitals stays as typed.
    EXPECT_EQ(renderTargetPath(folder / "take.WAV", 0, decline), folder / "take.WAV");
}

// The typed extension decides when it is one of the rows' (the first such row); else the chosen row does.
TEST(RenderOptions, ATypedExtensionOfARowChoosesThatRow) {
    struct Case {
        const char* typed;
        int chosen;
        int expected;
    };
    // A chosen row whose extension already fits is kept, which is why "out.wav" stays on row 2 or
    // 6 but moves from row 4 to row 0, the first WAV row. An unknown extension such as "snd"
    // leaves the choice alone, and so does ".wav", which std::filesystem takes as a name without
    // an extension. With nothing chosen (-1), the typed extension still finds its row.
    const std::vector<Case> cases = {
        {"out.wav", 4, 0},  {"out.WAV", 4, 0}, {"out.wav", 2, 2}, {"out.wav", 6, 6},
        {"out.aiff", 0, 3}, {"out.m4a", 1, 7}, {"out.m4a", 9, 9}, {"out.caf", 0, 4},
        {"out", 4, 4},      {"out.snd", 1, 1}, {".wav", 4, 4},    {"out.wav", -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renderFormatIndexForTypedPath(c.typed, c.chosen), c.expected) << c.typed << " " << c.chosen;
}
