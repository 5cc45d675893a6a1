/*
 * Maps tone stack models to raw and display names through one table, and raw names back to models.
 */
#include "QuenmoorSynth/services/ParameterEnumerations.hpp"

namespace QuenmoorSynth {

namespace {
struct ToneStackNames {
    std::string_view raw;
    std::string_view display;
};
// Indexed by the model's numeric value, so rows must keep the enum's order.
constexpr std::array<ToneStackNames, 5> toneStackNames{{
    {"fender", "Fender"},
    {"marshall", "Marshall"},
    {"vox", "Vox"},
    {"mesa", "Mesa"},
    {"soldano", "Soldano"},
}};
} // namespace

std::string_view rawValue(ToneStackModel model) noexcept {
    return toneStackNames[static_cast<size_t>(model)].raw;
}

std::string_view displayName(ToneStackModel model) noexcept {
    return toneStackNames[static_cast<size_t>(model)].display;
}

// Compares raw names exactly: "Vox" gives nullopt.
std::optional<ToneStackModel> toneStackModel(std::string_view text) noexcept {
    for (ToneStackModel model : allToneStackModels)
        if (rawValue(model) == text) return model;
    return std::nullopt;
}

} // namespace QuenmoorSynth
