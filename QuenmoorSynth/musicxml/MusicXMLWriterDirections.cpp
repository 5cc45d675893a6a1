// Directions attached to notes: dynamics (and their collapsing), dynamic curves, hairpins and pedal marks.
// Every one of them is placed below the staff.

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth::musicxmlexport {

namespace {

void openDirection(std::string& out) {
    line(out, 6, "<direction placement=\"below\">");
    line(out, 8, "<direction-type>");
}

// Only decides which way a hairpin between two curve points goes.
double level(const Dynamic& dynamic) {
    switch (dynamic.kind()) {
    case Dynamic::Kind::ppp:
        return 0.1;
    case Dynamic::Kind::pp:
        return 0.2;
    case Dynamic::Kind::p:
        return 0.35;
    case Dynamic::Kind::mp:
        return 0.5;
    case Dynamic::Kind::mf:
        return 0.6;
    case Dynamic::Kind::f:
        return 0.75;
    case Dynamic::Kind::ff:
        return 0.85;
    case Dynamic::Kind::fff:
        return 1.0;
    case Dynamic::Kind::niente:
        return 0.0;
    case Dynamic::Kind::raw: {
        const double v = dynamic.rawLevel();
        if (std::isnan(v) || v >= 1.0) return 1.0;
        return v < 0.0 ? 0.0 : v;
    }
    }
    return 0.0;
}

// nearest(x) with halves away from zero; a curve point far outside its note cannot be placed in 64 bits.
int64_t nearestOffset(double x) {
    const std::optional<int64_t> rounded = roundedHalfAway(x);
    if (!rounded)
        throw MusicXMLExportError(MusicXMLExportError::Kind::divisionsOverflow,
                                  "a dynamic-curve offset in divisions does not fit 64 bits");
    return *rounded;
}

// A level given as a number has no mark a musician could read: inside a note it is how loud the rest of the
// note plays, which MusicXML states as a sound's dynamics at an offset.
std::string soundDynamicsXML(const Dynamic& dynamic, int64_t offset) {
    std::string out;
    line(out, 6, "<sound dynamics=\"" + dynamicsPercent(dynamic) + "\">");
    line(out, 8, "<offset>" + std::to_string(offset) + "</offset>");
    line(out, 6, "</sound>");
    return out;
}

} // namespace

// A mark played at a level of its own states that level as the direction's sound, which players play.
void ownPlaybackLevelXML(const Dynamic& dynamic, std::string& out) {
    if (dynamic.ownPlaybackLevel()) line(out, 8, "<sound dynamics=\"" + dynamicsPercent(dynamic) + "\"/>");
}

std::string dynamicsPercent(const Dynamic& dynamic) {
    return musicXMLNumber(dynamic.velocity() * 12700.0 / 90.0);
}

std::string dynamicsXML(const Dynamic& dynamic) {
    std::string out;
    line(out, 10, "<dynamics>");
    // Niente and a level given as a number have no mark: an empty element, whose reader prints nothing.
    if (dynamic.kind() != Dynamic::Kind::niente && dynamic.kind() != Dynamic::Kind::raw) {
        // Niente stays an empty <dynamics>, not the score model's "n" word.
        if (const std::optional<std::string_view> name = dynamic.musicXMLDynamic())
            line(out, 12, "<" + std::string(*name) + "/>");
    }
    line(out, 10, "</dynamics>");
    return out;
}

std::string dynamicsDirectionXML(const Dynamic& dynamic) {
    if (dynamic.kind() == Dynamic::Kind::raw) return {};
    std::string out;
    openDirection(out);
    out += dynamicsXML(dynamic);
    line(out, 8, "</direction-type>");
    ownPlaybackLevelXML(dynamic, out);
    line(out, 6, "</direction>");
    return out;
}

std::string dynamicsDirectionXML(const Dynamic& dynamic, int64_t offset) {
    if (dynamic.kind() == Dynamic::Kind::raw) return soundDynamicsXML(dynamic, offset);
    std::string out;
    openDirection(out);
    out += dynamicsXML(dynamic);
    line(out, 8, "</direction-type>");
    line(out, 8, "<offset>" + std::to_string(offset) + "</offset>");
    ownPlaybackLevelXML(dynamic, out);
    line(out, 6, "</direction>");
    return out;
}

void appendDynamicsDirection(const Dynamic& dynamic, const DynamicDedupKey& key, bool collapseRedundant,
                             DynamicsRecord& written, std::string& out) {
    if (collapseRedundant) {
        const auto found = written.find(key);
        if (found != written.end() && found->second == dynamic) return;
    }
    out += dynamicsDirectionXML(dynamic);
    written.insert_or_assign(key, dynamic);
}

std::string wedgeXML(std::string_view type, std::string_view attributes) {
    std::string out;
    line(out, 10, "<wedge type=\"" + std::string(type) + "\"" + std::string(attributes) + "/>");
    return out;
}

std::string wedgeDirectionXML(WedgeKind kind) {
    std::string out;
    openDirection(out);
    out += wedgeXML(kind == WedgeKind::crescendo ? "crescendo" : "diminuendo", "");
    line(out, 8, "</direction-type>");
    line(out, 6, "</direction>");
    return out;
}

std::string wedgeStopDirectionXML() {
    std::string out;
    openDirection(out);
    out += wedgeXML("stop", "");
    line(out, 8, "</direction-type>");
    line(out, 6, "</direction>");
    return out;
}

std::string dynamicCurveXML(const std::vector<DynamicCurvePoint>& curve, const Fraction& duration,
                            int64_t divisions) {
    std::string out;
    if (curve.empty()) return out;
    const int64_t length =
        std::max<int64_t>(1, nearestOffset(static_cast<double>(divisions) * duration.toDouble()));
    const auto offsetOf = [&](const DynamicCurvePoint& point) {
        return nearestOffset(point.first * static_cast<double>(length));
    };
    for (size_t i = 0; i < curve.size(); ++i) {
        const int64_t offset = offsetOf(curve[i]);
        if (i == 0 || !(curve[i].second == curve[i - 1].second))
            out += dynamicsDirectionXML(curve[i].second, offset);
        if (i + 1 >= curve.size()) continue;
        const double here = level(curve[i].second);
        const double next = level(curve[i + 1].second);
        if (here == next) continue;
        const bool crescendo = here < next;
        const bool niente = crescendo ? curve[i].second.kind() == Dynamic::Kind::niente
                                      : curve[i + 1].second.kind() == Dynamic::Kind::niente;
        openDirection(out);
        out += wedgeXML(crescendo ? "crescendo" : "diminuendo", niente ? " niente=\"yes\"" : "");
        line(out, 8, "</direction-type>");
        line(out, 8, "<offset>" + std::to_string(offset) + "</offset>");
        line(out, 6, "</direction>");
        openDirection(out);
        out += wedgeXML("stop", "");
        line(out, 8, "</direction-type>");
        line(out, 8, "<offset>" + std::to_string(offsetOf(curve[i + 1])) + "</offset>");
        line(out, 6, "</direction>");
    }
    return out;
}

std::string pedalDirectionXML(PedalKind kind, std::optional<int64_t> staff) {
    std::string out;
    openDirection(out);
    line(out, 10,
         kind == PedalKind::start ? "<pedal type=\"start\" line=\"yes\"/>"
                                  : "<pedal type=\"stop\" line=\"yes\"/>");
    line(out, 8, "</direction-type>");
    if (staff) line(out, 8, "<staff>" + std::to_string(*staff) + "</staff>");
    line(out, 6, "</direction>");
    return out;
}

} // namespace QuenmoorSynth::musicxmlexport
