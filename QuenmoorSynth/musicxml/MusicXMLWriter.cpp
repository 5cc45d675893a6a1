/*
 * Builds the whole document as one string: the header and page defaults, the part list, then the
 * parts. The parts go through three loops whose order matters: they are lowered and counted
 * against the voice bound, then given their divisions, then written. The loops share the prepared
 * parts and the growing text, whose size sets the bytes each part may still use. The byte form is
 * a copy of the finished string.
 */
#include "QuenmoorSynth/musicxml/MusicXMLWriter.hpp"

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

namespace musicxmlexport {

// `factor` is tenths per millimeter, so the margins leave in tenths: at 40 tenths to 8 mm the
// factor is 5, and 15 mm prints as 75. musicXMLNumber prints a product that is not finite as "0",
// which is why defaultsXML tests every product before it calls this.
std::string pageMarginsXML(std::string_view type, const PageLayout::Margins& margins, double factor) {
    std::string out;
    line(out, 6, "<page-margins type=\"" + std::string(type) + "\">");
    line(out, 8, "<left-margin>" + musicXMLNumber(margins.leftMillimeters * factor) + "</left-margin>");
    line(out, 8, "<right-margin>" + musicXMLNumber(margins.rightMillimeters * factor) + "</right-margin>");
    line(out, 8, "<top-margin>" + musicXMLNumber(margins.topMillimeters * factor) + "</top-margin>");
    line(out, 8, "<bottom-margin>" + musicXMLNumber(margins.bottomMillimeters * factor) + "</bottom-margin>");
    line(out, 6, "</page-margins>");
    return out;
}

std::string defaultsXML(const PageLayout& layout) {
    // A scaling of 0 millimeters makes this infinite or NaN rather than stopping the program; the
    // test below catches it.
    const double factor = layout.scaling.tenths / layout.scaling.millimeters;
    const double height = layout.pageHeightTenths();
    const double width = layout.pageWidthTenths();
    // A layout that would print "inf" or "nan" says nothing a reader could use: leave it out whole.
    bool finite = std::isfinite(factor) && std::isfinite(height) && std::isfinite(width) &&
                  std::isfinite(layout.scaling.millimeters) && std::isfinite(layout.scaling.tenths);
    // The products are tested, not just the margins, because two finite numbers can still overflow
    // when multiplied.
    for (const PageLayout::Margins* margins : {&layout.oddMargins, &layout.evenMargins})
        for (const double value : {margins->leftMillimeters, margins->rightMillimeters,
                                   margins->topMillimeters, margins->bottomMillimeters})
            finite = finite && std::isfinite(value * factor);
    if (!finite) return {};

    std::string out;
    line(out, 2, "<defaults>");
    line(out, 4, "<scaling>");
    line(out, 6, "<millimeters>" + musicXMLNumber(layout.scaling.millimeters) + "</millimeters>");
    line(out, 6, "<tenths>" + musicXMLNumber(layout.scaling.tenths) + "</tenths>");
    line(out, 4, "</scaling>");
    line(out, 4, "<page-layout>");
    line(out, 6, "<page-height>" + musicXMLNumber(height) + "</page-height>");
    line(out, 6, "<page-width>" + musicXMLNumber(width) + "</page-width>");
    // Equal margins need only one block of type "both"; otherwise odd and even pages each get
    // their own.
    if (layout.oddMargins == layout.evenMargins) {
        out += pageMarginsXML("both", layout.oddMargins, factor);
    } else {
        out += pageMarginsXML("odd", layout.oddMargins, factor);
        out += pageMarginsXML("even", layout.evenMargins, factor);
    }
    line(out, 4, "</page-layout>");
    line(out, 2, "</defaults>");
    return out;
}

} // namespace musicxmlexport

std::string toMusicXMLString(const Score& score, int64_t divisions, bool collapseRedundantDynamics,
                             bool rehearsalMarksAsStaffText) {
    // Checked before any other work, so zero and negative divisions never reach the preparation of
    // the parts.
    if (divisions < 1)
        throw MusicXMLExportError(MusicXMLExportError::Kind::divisions,
                                  "divisions per quarter note must be at least 1, got " +
                                      std::to_string(divisions));
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
    out += "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 4.0 Partwise//EN\" "
           "\"http://www.musicxml.org/dtds/partwise.dtd\">\n";
    out += "<score-partwise version=\"4.0\">\n";
    if (score.pageLayout()) out += musicxmlexport::defaultsXML(*score.pageLayout());

    const std::vector<ScorePart>& parts = score.parts();
    musicxmlexport::line(out, 2, "<part-list>");
    // The ids come from the position in the score, P1 for the first part, so two parts with the
    // same name stay distinct. The writing loop below builds its ids the same way; the two must
    // agree, because a part finds its entry in this list by id.
    for (size_t i = 0; i < parts.size(); ++i) {
        musicxmlexport::line(out, 4, "<score-part id=\"P" + std::to_string(i + 1) + "\">");
        musicxmlexport::line(out, 6, "<part-name>" + xmlEscaped(parts[i].name()) + "</part-name>");
        musicxmlexport::line(out, 4, "</score-part>");
    }
    musicxmlexport::line(out, 2, "</part-list>");

    // Every part is lowered and placed before anything is written, so that a document beyond the bound is
    // refused before its text takes any memory.
    std::vector<musicxmlexport::PreparedPart> prepared;
    prepared.reserve(parts.size());
    // Sums over all parts and is checked after each one, so a score beyond the bound is refused
    // before its next part is lowered.
    int64_t measureVoices = 0;
    int64_t documentDivisions = 1;
    for (size_t i = 0; i < parts.size(); ++i) {
        musicxmlexport::PartExportInput input;
        input.divisions = divisions;
        // A part's own meter map takes the place of the score's.
        input.meterMap = parts[i].meterMap().value_or(score.meterMap());
        input.scoreKeySignature = score.keySignature();
        input.bpm = score.bpm();
        input.tempoChanges = score.tempoChanges();
        input.repeats = score.repeats();
        input.measureBarlines = score.measureBarlines();
        // Only the first part gets the rehearsal marks, so each appears once in the document
        // instead of once per part.
        if (i == 0) input.rehearsalMarks = score.rehearsalMarks();
        input.collapseRedundantDynamics = collapseRedundantDynamics;
        input.rehearsalMarksAsStaffText = rehearsalMarksAsStaffText;
        prepared.push_back(musicxmlexport::preparedPart(parts[i], input));
        measureVoices += prepared.back().measureVoices;
        musicxmlexport::requireMeasureVoices(measureVoices);
    }
    // Each part is written with divisions that state every length it holds, where they fit.
    for (musicxmlexport::PreparedPart& part : prepared) {
        // The min keeps the unsigned subtraction from wrapping round: text already past the limit
        // leaves a budget of 0, not a huge one. Nothing is appended in this loop, so every part is
        // surveyed with the same budget.
        const size_t budget =
            musicxmlexport::maxExportedBytes - std::min(out.size(), musicxmlexport::maxExportedBytes);
        musicxmlexport::surveyDivisions(part, budget);
        // Must be settled before the part is written, since its first measure prints this value
        // and durations are counted in it.
        part.context.divisions = musicxmlexport::chosenDivisions(part, divisions, documentDivisions);
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        musicxmlexport::line(out, 2, "<part id=\"P" + std::to_string(i + 1) + "\">");
        // Taken afresh for each part, because the parts already written have used some of the
        // limit.
        const size_t budget =
            musicxmlexport::maxExportedBytes - std::min(out.size(), musicxmlexport::maxExportedBytes);
        // The prepared part is given up here and must not be read afterwards.
        out += musicxmlexport::preparedPartXML(std::move(prepared[i]), budget);
        musicxmlexport::line(out, 2, "</part>");
    }
    out += "</score-partwise>\n";
    return out;
}

std::vector<uint8_t> toMusicXMLData(const Score& score, int64_t divisions, bool collapseRedundantDynamics,
                                    bool rehearsalMarksAsStaffText) {
    const std::string text =
        toMusicXMLString(score, divisions, collapseRedundantDynamics, rehearsalMarksAsStaffText);
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace QuenmoorSynth
