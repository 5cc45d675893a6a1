#pragma once

// The weights of a neural amplifier model: one LSTM layer of h units over a single input, a dense output unit
// and an optional residual path. The 4h pre-activation rows are grouped by gate, h rows each: input gate i,
// forget gate f, cell candidate g, output gate o.
//
// Two file formats are read: our own JSON model file, whose keys are the field names in declaration order,
// and the single-layer LSTM file of an outside amplifier-capture tool (`ProteusModelImporter`). Both are
// outside input: every count a file implies is computed with checked arithmetic and the hidden size is capped
// at `maxHiddenSize`, so a file can never make us compute an overflowing size or expect a huge array. Weights
// that are not finite are refused when read and when written (JSON has no spelling for them).

#include "QuenmoorSynth/platform/Error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorSynth {

/// A model file that cannot be read: not JSON, a missing key, a value of the wrong JSON type, or a value the
/// format refuses. `codingPath` names the keys (and array indices, as decimal text) leading to the fault;
/// `what()` is `description`.
class ModelDecodingError : public Error {
public:
    enum class Kind { dataCorrupted, keyNotFound, typeMismatch };

    ModelDecodingError(Kind kind, std::vector<std::string> codingPath, std::string description);

    Kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
    const std::string& description() const noexcept { return message(); }

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
};

/// A model that cannot be written: a weight that is not finite. `codingPath` names the key and index.
class ModelEncodingError : public Error {
public:
    ModelEncodingError(std::vector<std::string> codingPath, std::string description);
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }

private:
    std::vector<std::string> codingPath_;
};

class NeuralAmpModel {
public:
    static constexpr int64_t gateCount = 4;
    /// The largest hidden size any model may have: 4h(h + 1) multiply-adds per sample are far beyond real
    /// time long before it, and it bounds what a file may ask us to expect (weightHH holds 4h² doubles, 32 MB
    /// here).
    static constexpr int64_t maxHiddenSize = 1024;

    /// Memberwise construction. Stops the program unless 1 ≤ hiddenSize ≤ maxHiddenSize and the arrays have
    /// 4h, 4h × h, 4h, 4h and h elements.
    NeuralAmpModel(int64_t hiddenSize, bool residual, std::vector<double> weightIH,
                   std::vector<double> weightHH, std::vector<double> biasIH, std::vector<double> biasHH,
                   std::vector<double> denseWeight, double denseBias);

    /// Reads a native model file; throws ModelDecodingError.
    static NeuralAmpModel decode(std::string_view json);
    /// Reads a native model from a parsed JSON value; throws ModelDecodingError.
    static NeuralAmpModel fromJSON(const nlohmann::ordered_json& json);

    /// The native model file: the eight keys in declaration order. Throws ModelEncodingError for a weight
    /// that is not finite.
    std::string encode() const;
    nlohmann::ordered_json toJSON() const;

    int64_t hiddenSize() const noexcept { return hiddenSize_; }
    bool residual() const noexcept { return residual_; }
    const std::vector<double>& weightIH() const noexcept { return weightIH_; }
    const std::vector<double>& weightHH() const noexcept { return weightHH_; }
    const std::vector<double>& biasIH() const noexcept { return biasIH_; }
    const std::vector<double>& biasHH() const noexcept { return biasHH_; }
    const std::vector<double>& denseWeight() const noexcept { return denseWeight_; }
    double denseBias() const noexcept { return denseBias_; }

    /// Field by field; weights compare as numbers.
    bool operator==(const NeuralAmpModel& other) const = default;

private:
    int64_t hiddenSize_;
    bool residual_;
    std::vector<double> weightIH_;
    std::vector<double> weightHH_;
    std::vector<double> biasIH_;
    std::vector<double> biasHH_;
    std::vector<double> denseWeight_;
    double denseBias_;
};

/// Imports the single-layer LSTM model files of an outside amplifier-capture tool.
namespace ProteusModelImporter {

class ImportError : public Error {
public:
    enum class Kind { unsupportedUnitType, unsupportedShape };

    ImportError(Kind kind, std::string text);

    Kind kind() const noexcept { return kind_; }
    /// The unit type as written in the file, or the description of the first shape problem.
    const std::string& text() const noexcept { return text_; }

    bool operator==(const ImportError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

private:
    Kind kind_;
    std::string text_;
};

/// Reads the bytes of an imported file. Throws ModelDecodingError for input that is not JSON, a missing key
/// or a value of the wrong type, and ImportError for a model of another kind or shape.
NeuralAmpModel model(std::string_view proteusJSON);

} // namespace ProteusModelImporter

} // namespace QuenmoorSynth
