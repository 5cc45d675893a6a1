/*
 * Turns JSON text in either of two layouts into a checked set of network weights, and writes the
 * native layout back. Small readers pull typed values out of the parsed tree and carry the key
 * path along, so that an error can say where it arose. Native files go through decode and
 * fromJSON; imported ones go through decodeFile into nested rows, which model checks and flattens.
 * Both routes test every count before they call the constructor, because a wrong count there stops
 * the program, whereas a bad file should only throw.
 */
#include "QuenmoorSynth/generators/neural/NeuralAmpModel.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace QuenmoorSynth {

using Json = nlohmann::ordered_json;
using Path = std::vector<std::string>;
using Kind = ModelDecodingError::Kind;

ModelDecodingError::ModelDecodingError(Kind kind, std::vector<std::string> codingPath,
                                       std::string description)
    : Error(std::move(description))
    , kind_(kind)
    , codingPath_(std::move(codingPath)) {}

ModelEncodingError::ModelEncodingError(std::vector<std::string> codingPath, std::string description)
    : Error(std::move(description))
    , codingPath_(std::move(codingPath)) {}

namespace {

/// The counts a hidden size implies, computed with checked multiplication: 4h and 4h × h, or nothing when
/// h is outside 1...maxHiddenSize or a product overflows.
struct Counts {
    int64_t rows;
    int64_t recurrent;
};

// A size of 16 gives 64 rows and 1024 recurrent weights; 1024 gives 4096 and 4194304; 0 and 1025
// give nothing.
std::optional<Counts> countsFor(int64_t hiddenSize) {
    if (hiddenSize < 1 || hiddenSize > NeuralAmpModel::maxHiddenSize) return std::nullopt;
    Counts counts{};
    // Under the present cap neither product can overflow; the checks start to matter if
    // maxHiddenSize is raised a long way.
    if (__builtin_mul_overflow(NeuralAmpModel::gateCount, hiddenSize, &counts.rows)) return std::nullopt;
    if (__builtin_mul_overflow(counts.rows, hiddenSize, &counts.recurrent)) return std::nullopt;
    return counts;
}

// The path is taken by value, so the caller's own path stays as it was and can be extended again
// for the next sibling.
Path appended(Path path, std::string component) {
    path.push_back(std::move(component));
    return path;
}

// is_number covers integers and floating-point values alike, so both are reported as a number.
const char* typeName(const Json& value) {
    return value.is_number()    ? "a number"
           : value.is_array()   ? "an array"
           : value.is_object()  ? "an object"
           : value.is_string()  ? "a string"
           : value.is_boolean() ? "a Bool"
                                : "null";
}

// Being noreturn, this can stand as the last statement of a reader that returns a value, as in
// readInt.
[[noreturn]] void wrongType(const Path& path, const char* expected, const Json& value) {
    throw ModelDecodingError(Kind::typeMismatch, path,
                             std::string("Expected to decode ") + expected + " but found " + typeName(value) +
                                 " instead.");
}

/// The member `key` of the object `object` (at `path`); a missing key is an error.
const Json& member(const Json& object, const Path& path, const char* key) {
    // find on a value that is not an object just reports no match, so without this test a wrong
    // type would be described as a missing key.
    if (!object.is_object()) wrongType(path, "a keyed object", object);
    const auto found = object.find(key);
    if (found == object.end())
        throw ModelDecodingError(Kind::keyNotFound, path,
                                 std::string("No value associated with key \"") + key + "\".");
    // The reference points into object, which must outlive it. A key whose value is null counts as
    // found and is refused later by the typed reader.
    return *found;
}

int64_t readInt(const Json& value, const Path& path) {
    if (value.is_number_integer()) {
        // The parser stores non-negative integers as unsigned. 9223372036854775808 is one above
        // the int64_t maximum and would turn negative in the conversion below, so it is refused
        // first.
        if (value.is_number_unsigned() &&
            value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            throw ModelDecodingError(Kind::dataCorrupted, path,
                                     "Parsed JSON number <" + value.dump() + "> does not fit in Int.");
        return value.get<int64_t>();
    }
    // Reached by floating-point values: 16.0 is refused even though it is whole, and so is an
    // integer too long for 64 bits, which the parser keeps as a double.
    if (value.is_number())
        throw ModelDecodingError(Kind::dataCorrupted, path,
                                 "Parsed JSON number <" + value.dump() + "> does not fit in Int.");
    wrongType(path, "Int", value);
}

// Integers are accepted too, so a weight written as 1 reads as 1.0.
double readDouble(const Json& value, const Path& path) {
    if (!value.is_number()) wrongType(path, "Double", value);
    const double number = value.get<double>();
    // Parsing already fails on a literal such as 1e999, so this catches infinities and NaN in a
    // JSON value that was built in memory and passed to fromJSON.
    if (!std::isfinite(number))
        throw ModelDecodingError(Kind::dataCorrupted, path, "Parsed JSON number is not a finite Double.");
    return number;
}

// Only true and false pass; 0 and 1 are a type mismatch.
bool readBool(const Json& value, const Path& path) {
    if (!value.is_boolean()) wrongType(path, "Bool", value);
    return value.get<bool>();
}

std::string readString(const Json& value, const Path& path) {
    if (!value.is_string()) wrongType(path, "String", value);
    return value.get<std::string>();
}

// Each element is read under its own path, so a bad fourth entry of biasIH is reported at biasIH,
// 3.
std::vector<double> readDoubles(const Json& value, const Path& path) {
    if (!value.is_array()) wrongType(path, "an array", value);
    std::vector<double> numbers;
    numbers.reserve(value.size());
    for (size_t index = 0; index < value.size(); ++index)
        numbers.push_back(readDouble(value[index], appended(path, std::to_string(index))));
    return numbers;
}

// Rows may differ in length here; model compares each one with the expected width later.
std::vector<std::vector<double>> readRows(const Json& value, const Path& path) {
    if (!value.is_array()) wrongType(path, "an array", value);
    std::vector<std::vector<double>> rows;
    rows.reserve(value.size());
    for (size_t index = 0; index < value.size(); ++index)
        rows.push_back(readDoubles(value[index], appended(path, std::to_string(index))));
    return rows;
}

// Translates the library's exceptions so that callers see one error type for unreadable input. The
// path is empty because no key has been reached yet.
Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        throw ModelDecodingError(Kind::dataCorrupted, {},
                                 std::string("The given data was not valid JSON. ") + error.what());
    }
}

// For faults in a top-level field of the native format, hence the path of a single key.
[[noreturn]] void corrupted(const char* key, std::string description) {
    throw ModelDecodingError(Kind::dataCorrupted, {key}, std::move(description));
}

// With hiddenSize 2, a weightIH of seven numbers fails with "weightIH must be 4·hiddenSize (8);
// got 7".
void checkCount(const char* key, const std::vector<double>& values, int64_t expected, const char* rule) {
    if (int64_t(values.size()) != expected)
        corrupted(key, std::string(key) + " must be " + rule + " (" + std::to_string(expected) + "); got " +
                           std::to_string(values.size()));
}

Json encodedArray(const char* key, const std::vector<double>& values) {
    Json array = Json::array();
    for (size_t index = 0; index < values.size(); ++index) {
        // The library would write NaN or infinity as null, which readDouble then refuses, so the
        // fault is raised while writing instead of on the next read.
        if (!std::isfinite(values[index]))
            throw ModelEncodingError({key, std::to_string(index)},
                                     std::string(key) + "[" + std::to_string(index) +
                                         "] is not a finite number; a model file cannot hold it");
        array.push_back(values[index]);
    }
    return array;
}

} // namespace

NeuralAmpModel::NeuralAmpModel(int64_t hiddenSize, bool residual, std::vector<double> weightIH,
                               std::vector<double> weightHH, std::vector<double> biasIH,
                               std::vector<double> biasHH, std::vector<double> denseWeight, double denseBias)
    : hiddenSize_(hiddenSize)
    , residual_(residual)
    , weightIH_(std::move(weightIH))
    , weightHH_(std::move(weightHH))
    , biasIH_(std::move(biasIH))
    , biasHH_(std::move(biasHH))
    , denseWeight_(std::move(denseWeight))
    , denseBias_(denseBias) {
    // The checks read the members, not the parameters, because the vectors have been moved from by
    // now.
    const auto counts = countsFor(hiddenSize_);
    // Must come before the next check, which dereferences counts.
    QM_PRECONDITION(counts.has_value(), "NeuralAmpModel: hiddenSize must be between 1 and maxHiddenSize");
    QM_PRECONDITION(int64_t(weightIH_.size()) == counts->rows &&
                        int64_t(weightHH_.size()) == counts->recurrent &&
                        int64_t(biasIH_.size()) == counts->rows && int64_t(biasHH_.size()) == counts->rows &&
                        int64_t(denseWeight_.size()) == hiddenSize_,
                    "NeuralAmpModel: weight counts must be 4h, 4h·h, 4h, 4h and h");
}

NeuralAmpModel NeuralAmpModel::decode(std::string_view json) {
    return fromJSON(parse(json));
}

// Every field is read and type-checked before any size is compared, so a missing key or wrong type
// is reported ahead of a wrong count.
NeuralAmpModel NeuralAmpModel::fromJSON(const Json& json) {
    if (!json.is_object()) wrongType({}, "a keyed object", json);
    const int64_t hiddenSize = readInt(member(json, {}, "hiddenSize"), {"hiddenSize"});
    const bool residual = readBool(member(json, {}, "residual"), {"residual"});
    auto weightIH = readDoubles(member(json, {}, "weightIH"), {"weightIH"});
    auto weightHH = readDoubles(member(json, {}, "weightHH"), {"weightHH"});
    auto biasIH = readDoubles(member(json, {}, "biasIH"), {"biasIH"});
    auto biasHH = readDoubles(member(json, {}, "biasHH"), {"biasHH"});
    auto denseWeight = readDoubles(member(json, {}, "denseWeight"), {"denseWeight"});
    const double denseBias = readDouble(member(json, {}, "denseBias"), {"denseBias"});

    // countsFor gives nothing both for sizes that are too small and for sizes that are too large;
    // testing the lower bound first lets each case have its own message.
    if (hiddenSize < 1) corrupted("hiddenSize", "hiddenSize must be > 0");
    const auto counts = countsFor(hiddenSize);
    if (!counts)
        corrupted("hiddenSize", "hiddenSize must be at most " + std::to_string(maxHiddenSize) + "; got " +
                                    std::to_string(hiddenSize));
    // These repeat the constructor's conditions as exceptions, so a file with wrong counts throws
    // and never reaches the preconditions. A condition added there needs a counterpart here and in
    // the importer.
    checkCount("weightIH", weightIH, counts->rows, "4·hiddenSize");
    checkCount("weightHH", weightHH, counts->recurrent, "4·hiddenSize·hiddenSize");
    checkCount("biasIH", biasIH, counts->rows, "4·hiddenSize");
    checkCount("biasHH", biasHH, counts->rows, "4·hiddenSize");
    checkCount("denseWeight", denseWeight, hiddenSize, "hiddenSize");
    return NeuralAmpModel(hiddenSize, residual, std::move(weightIH), std::move(weightHH), std::move(biasIH),
                          std::move(biasHH), std::move(denseWeight), denseBias);
}

// Checks denseBias before building anything, so it is the field reported when several are not
// finite.
Json NeuralAmpModel::toJSON() const {
    if (!std::isfinite(denseBias_))
        throw ModelEncodingError({"denseBias"},
                                 "denseBias is not a finite number; a model file cannot hold it");
    // The ordered JSON type keeps insertion order, so the order of these assignments is the key
    // order in the file.
    Json json = Json::object();
    json["hiddenSize"] = hiddenSize_;
    json["residual"] = residual_;
    json["weightIH"] = encodedArray("weightIH", weightIH_);
    json["weightHH"] = encodedArray("weightHH", weightHH_);
    json["biasIH"] = encodedArray("biasIH", biasIH_);
    json["biasHH"] = encodedArray("biasHH", biasHH_);
    json["denseWeight"] = encodedArray("denseWeight", denseWeight_);
    json["denseBias"] = denseBias_;
    return json;
}

// Without an indent argument dump writes everything on one line.
std::string NeuralAmpModel::encode() const {
    return toJSON().dump();
}

namespace ProteusModelImporter {

// The base is initialised before text_, so text is still intact when the message is built from it
// and is moved only afterwards. For a unit type GRU the message is unsupportedUnitType("GRU"),
// while text_ holds just GRU.
ImportError::ImportError(Kind kind, std::string text)
    : Error(kind == Kind::unsupportedShape ? text : "unsupportedUnitType(\"" + text + "\")")
    , kind_(kind)
    , text_(std::move(text)) {}

namespace {

// Holds the file's values as nested in the JSON, with types checked but sizes not.
struct ProteusFile {
    struct ModelData {
        std::string unitType;
        int64_t inputSize;
        int64_t hiddenSize;
        int64_t numLayers;
        int64_t outputSize;
        int64_t skip;
    };
    struct StateDict {
        std::vector<std::vector<double>> weightIH;
        std::vector<std::vector<double>> weightHH;
        std::vector<double> biasIH;
        std::vector<double> biasHH;
        std::vector<std::vector<double>> linWeight;
        std::vector<double> linBias;
    };
    ModelData modelData;
    StateDict stateDict;
};

// Throws only decoding errors; whether the network is one that can be played is left to model. The
// result owns copies of all values, so json may be discarded afterwards.
ProteusFile decodeFile(const Json& json) {
    if (!json.is_object()) wrongType({}, "a keyed object", json);
    ProteusFile file;
    const Path data{"model_data"};
    const Json& modelData = member(json, {}, "model_data");
    // Looks up the key and extends the path together, so an error in input_size is reported at
    // model_data, input_size.
    const auto readDataInt = [&](const char* key) {
        return readInt(member(modelData, data, key), appended(data, key));
    };
    file.modelData.unitType = readString(member(modelData, data, "unit_type"), appended(data, "unit_type"));
    file.modelData.inputSize = readDataInt("input_size");
    file.modelData.hiddenSize = readDataInt("hidden_size");
    file.modelData.numLayers = readDataInt("num_layers");
    file.modelData.outputSize = readDataInt("output_size");
    file.modelData.skip = readDataInt("skip");

    const Path state{"state_dict"};
    const Json& stateDict = member(json, {}, "state_dict");
    // The explicit return type matters: without it the lambda would return by value and copy each
    // weight array. Keys such as rec.weight_ih_l0 are single names containing dots, not nested
    // objects.
    const auto at = [&](const char* key) -> const Json& { return member(stateDict, state, key); };
    file.stateDict.weightIH = readRows(at("rec.weight_ih_l0"), appended(state, "rec.weight_ih_l0"));
    file.stateDict.weightHH = readRows(at("rec.weight_hh_l0"), appended(state, "rec.weight_hh_l0"));
    file.stateDict.biasIH = readDoubles(at("rec.bias_ih_l0"), appended(state, "rec.bias_ih_l0"));
    file.stateDict.biasHH = readDoubles(at("rec.bias_hh_l0"), appended(state, "rec.bias_hh_l0"));
    file.stateDict.linWeight = readRows(at("lin.weight"), appended(state, "lin.weight"));
    file.stateDict.linBias = readDoubles(at("lin.bias"), appended(state, "lin.bias"));
    return file;
}

// Being noreturn, it ends model at the first problem found, so later checks may rely on the
// earlier ones.
[[noreturn]] void shape(std::string text) {
    throw ImportError(ImportError::Kind::unsupportedShape, std::move(text));
}

std::string decimal(int64_t value) {
    return std::to_string(value);
}
std::string decimal(size_t value) {
    return std::to_string(value);
}

} // namespace

// Decodes the text, checks the kind of network, then its sizes from the outermost inwards, and
// finally flattens the rows. The parsed tree is a temporary that lives until decodeFile has
// returned its copies.
NeuralAmpModel model(std::string_view proteusJSON) {
    const ProteusFile file = decodeFile(parse(proteusJSON));
    const auto& data = file.modelData;
    const auto& state = file.stateDict;

    std::string upper = data.unitType;
    // Changes ASCII letters only, independent of the locale, so lstm and Lstm are accepted as
    // well. The error below keeps the spelling used in the file.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (upper != "LSTM") throw ImportError(ImportError::Kind::unsupportedUnitType, data.unitType);

    const int64_t h = data.hiddenSize;
    if (h < 1) shape("hidden_size must be > 0; got " + decimal(h));
    // The hidden size is settled first because the row counts compared below are derived from it.
    const auto counts = countsFor(h);
    if (!counts)
        shape("hidden_size must be at most " + decimal(NeuralAmpModel::maxHiddenSize) + "; got " +
              decimal(h));
    if (data.numLayers != 1) shape("only num_layers == 1 is supported; got " + decimal(data.numLayers));
    if (data.inputSize != 1) shape("only input_size == 1 is supported; got " + decimal(data.inputSize));
    if (data.outputSize != 1) shape("only output_size == 1 is supported; got " + decimal(data.outputSize));
    const int64_t rows = counts->rows;
    if (int64_t(state.weightIH.size()) != rows)
        shape("rec.weight_ih_l0 rows must be 4·hidden (" + decimal(rows) + "); got " +
              decimal(state.weightIH.size()));
    // Guarantees that row[0] exists when the rows are flattened below.
    for (size_t row = 0; row < state.weightIH.size(); ++row)
        if (state.weightIH[row].size() != 1)
            shape("rec.weight_ih_l0 row " + decimal(row) + " must have input_size (1) columns; got " +
                  decimal(state.weightIH[row].size()));
    if (int64_t(state.weightHH.size()) != rows)
        shape("rec.weight_hh_l0 rows must be 4·hidden (" + decimal(rows) + "); got " +
              decimal(state.weightHH.size()));
    // Each row is checked on its own: with h = 2, rows of 1 and 3 numbers would give the right
    // total but shift the weights between rows.
    for (size_t row = 0; row < state.weightHH.size(); ++row)
        if (int64_t(state.weightHH[row].size()) != h)
            shape("rec.weight_hh_l0 row " + decimal(row) + " must have hidden (" + decimal(h) +
                  ") columns; got " + decimal(state.weightHH[row].size()));
    if (int64_t(state.biasIH.size()) != rows)
        shape("rec.bias_ih_l0 must be 4·hidden (" + decimal(rows) + "); got " + decimal(state.biasIH.size()));
    if (int64_t(state.biasHH.size()) != rows)
        shape("rec.bias_hh_l0 must be 4·hidden (" + decimal(rows) + "); got " + decimal(state.biasHH.size()));
    // The row count is tested first, so linWeight[0] is not touched when there are no rows.
    if (state.linWeight.size() != 1 || int64_t(state.linWeight[0].size()) != h)
        shape("lin.weight must be 1 × hidden (" + decimal(h) + ")");
    if (state.linBias.size() != 1)
        shape("lin.bias must have output_size (1) entries; got " + decimal(state.linBias.size()));

    std::vector<double> weightIH;
    weightIH.reserve(size_t(rows));
    for (const auto& row : state.weightIH)
        weightIH.push_back(row[0]);
    // Rows are laid end to end, so the weight for row r and hidden unit j lands at r·h + j, where
    // LSTMAmp looks for it. With h = 2, row 3 fills elements 6 and 7.
    std::vector<double> weightHH;
    weightHH.reserve(size_t(counts->recurrent));
    for (const auto& row : state.weightHH)
        weightHH.insert(weightHH.end(), row.begin(), row.end());
    // Any non-zero skip turns the residual path on. By now the constructor's size conditions hold.
    // The biases and dense weights are copied because file is const.
    return NeuralAmpModel(h, data.skip != 0, std::move(weightIH), std::move(weightHH), state.biasIH,
                          state.biasHH, state.linWeight[0], state.linBias[0]);
}

} // namespace ProteusModelImporter

} // namespace QuenmoorSynth
