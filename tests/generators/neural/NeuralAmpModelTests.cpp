// Neural amp model files: the native file round trip and its key order, the native file's and the imported
// file's refusals with their exact texts, an imported file against its native twin, and the limits on what a
// file may make us expect.

#include "QuenmoorSynth/generators/neural/NeuralAmpModel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace QuenmoorSynth;
using Json = nlohmann::ordered_json;

namespace {

/// h = 2 with weights that use every bit of a double: thirds, tiny and huge magnitudes, a negative zero.
NeuralAmpModel twoUnitModel(bool residual) {
    // Row 3 of biasHH is the negative zero. The columns of weightHH alternate between factors of
    // 1e10 and -1, so large and small, positive and negative numbers stand side by side in the
    // text. The dense bias 5e-324 is the smallest positive double, which a decoder that flushes
    // tiny numbers would turn into 0.
    std::vector<double> weightIH, weightHH, biasIH, biasHH;
    for (int r = 0; r < 8; ++r) {
        weightIH.push_back((r + 1) / 3.0);
        biasIH.push_back(-r * 0.1);
        biasHH.push_back(r == 3 ? -0.0 : 1e-300 * r);
        for (int j = 0; j < 2; ++j)
            weightHH.push_back(std::sqrt(double(r * 2 + j + 1)) * (j ? -1.0 : 1e10));
    }
    return NeuralAmpModel(2, residual, weightIH, weightHH, biasIH, biasHH, {0.7071067811865476, -1.0 / 7.0},
                          5e-324);
}

/// A native h = 1 file with one key's value replaced.
std::string nativeWith(const char* key, Json value) {
    // For h = 1 the format needs 4, 4, 4, 4 and 1 numbers, so this base decodes as it stands and a
    // refusal can be traced to the replaced key.
    Json json = Json::parse(R"({"hiddenSize":1,"residual":false,"weightIH":[1,2,3,4],"weightHH":[1,2,3,4],
        "biasIH":[1,2,3,4],"biasHH":[1,2,3,4],"denseWeight":[1],"denseBias":0})");
    // The ordered JSON type keeps a replaced key in its old position; a key that is not there yet
    // is appended at the end.
    json[key] = std::move(value);
    return json.dump();
}

/// An imported h = 2 file; `edit` changes it before it is written.
template <typename Edit>
std::string proteusWith(Edit edit) {
    // The unedited text is a valid model: two hidden units need 4 * 2 = 8 rows in the weight
    // tables and 8 entries in each bias. An edit that breaks one shape therefore triggers the
    // check for that shape.
    Json json = Json::parse(R"({
      "model_data": {"model": "SimpleRNN", "unit_type": "LSTM", "input_size": 1, "hidden_size": 2,
                     "num_layers": 1, "output_size": 1, "skip": 1, "bias_fl": true},
      "state_dict": {
        "rec.weight_ih_l0": [[0.5], [-0.25], [1.5], [2.0], [-1.0], [0.125], [3.0], [-0.75]],
        "rec.weight_hh_l0": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6], [0.7, 0.8],
                             [-0.1, -0.2], [-0.3, -0.4], [-0.5, -0.6], [-0.7, -0.8]],
        "rec.bias_ih_l0": [1, 2, 3, 4, 5, 6, 7, 8],
        "rec.bias_hh_l0": [-1, -2, -3, -4, -5, -6, -7, -8.5],
        "lin.weight": [[0.9, -0.9]],
        "lin.bias": [0.0625]
      }})");
    // The edit works on the parsed document and may add, replace or erase entries, so a test can
    // build faults that still are well-formed JSON.
    edit(json);
    return json.dump();
}

std::string proteus() {
    return proteusWith([](Json&) {});
}

} // namespace

TEST(NeuralAmpModel, EncodeThenDecodeIsBitExactWithKeysInDeclarationOrder) {
    for (bool residual : {false, true}) {
        const NeuralAmpModel model = twoUnitModel(residual);
        const std::string text = model.encode();
        std::vector<std::string> keys;
        // Json is the ordered variant, so iteration follows the text. The default nlohmann type
        // sorts its keys and would hide a wrong order.
        const Json parsed = Json::parse(text);
        for (auto item = parsed.begin(); item != parsed.end(); ++item)
            keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"hiddenSize", "residual", "weightIH", "weightHH", "biasIH",
                                                  "biasHH", "denseWeight", "denseBias"}));
        const NeuralAmpModel decoded = NeuralAmpModel::decode(text);
        EXPECT_EQ(decoded, model);
        // Equality of doubles treats -0.0 and 0.0 alike, so a lost sign would slip through the
        // comparison of the models.
        EXPECT_TRUE(std::signbit(decoded.biasHH()[3]));
        EXPECT_EQ(decoded.denseBias(), 5e-324);
        EXPECT_EQ(decoded.residual(), residual);
    }
}

TEST(NeuralAmpModel, WeightsThatAreNotFiniteAreRefusedWhenWritten) {
    const NeuralAmpModel good = twoUnitModel(false);
    auto weightHH = good.weightHH();
    weightHH[5] = std::numeric_limits<double>::quiet_NaN();
    // The constructor accepts the NaN; the refusal comes from encode, since JSON has no number for
    // NaN or infinity.
    const NeuralAmpModel withNaN(2, false, good.weightIH(), weightHH, good.biasIH(), good.biasHH(),
                                 good.denseWeight(), 0);
    try {
        (void)withNaN.encode();
        FAIL() << "a NaN weight was written";
    } catch (const ModelEncodingError& error) {
        // The path names the array and then the index as text, so element 5 of weightHH is
        // reported as two separate parts.
        EXPECT_EQ(error.codingPath(), (std::vector<std::string>{"weightHH", "5"}));
    }
    // The scalar bias is refused as well, not just array elements.
    const NeuralAmpModel infiniteBias(2, false, good.weightIH(), good.weightHH(), good.biasIH(),
                                      good.biasHH(), good.denseWeight(), -INFINITY);
    EXPECT_THROW((void)infiniteBias.encode(), ModelEncodingError);
}

TEST(NeuralAmpModel, MalformedNativeFilesGiveTheirTexts) {
    struct Case {
        const char* key;
        Json value;
        const char* text;
    };
    // Each entry changes one key of the valid h = 1 file. For 2^61 the product 4·hiddenSize would
    // be 2^63, one more than int64_t can hold, which is why the upper limit has to be tested
    // before the counts. The entry 1025 is the first size above the limit.
    const std::vector<Case> cases = {
        {"hiddenSize", 0, "hiddenSize must be > 0"},
        {"hiddenSize", -3, "hiddenSize must be > 0"},
        {"weightIH", Json::array({1, 2, 3}), "weightIH must be 4·hiddenSize (4); got 3"},
        {"weightHH", Json::array({1, 2, 3, 4, 5}), "weightHH must be 4·hiddenSize·hiddenSize (4); got 5"},
        {"biasIH", Json::array(), "biasIH must be 4·hiddenSize (4); got 0"},
        {"biasHH", Json::array({1, 2, 3}), "biasHH must be 4·hiddenSize (4); got 3"},
        {"denseWeight", Json::array({1, 2}), "denseWeight must be hiddenSize (1); got 2"},
        // h = 4 with 12 input weights: the counts come from h, not from h = 1.
        {"hiddenSize", 4, "weightIH must be 4·hiddenSize (16); got 4"},
        // Huge sizes are refused before any count is computed from them.
        {"hiddenSize", int64_t(1) << 61, "hiddenSize must be at most 1024; got 2305843009213693952"},
        {"hiddenSize", std::numeric_limits<int64_t>::max(),
         "hiddenSize must be at most 1024; got 9223372036854775807"},
        {"hiddenSize", 1025, "hiddenSize must be at most 1024; got 1025"},
    };
    for (const auto& c : cases) {
        try {
            (void)NeuralAmpModel::decode(nativeWith(c.key, c.value));
            ADD_FAILURE() << c.text << ": decoded";
        } catch (const ModelDecodingError& error) {
            EXPECT_EQ(error.kind(), ModelDecodingError::Kind::dataCorrupted) << c.text;
            EXPECT_STREQ(error.what(), c.text);
            // ASSERT guards the index below: an empty path would otherwise be read out of bounds.
            ASSERT_EQ(error.codingPath().size(), 1u) << c.text;
            // The expected key is the first word of the message, not the key that was edited.
            // Setting hiddenSize to 4 is reported against weightIH, because the array then has 4
            // numbers where 16 are needed.
            const std::string expectedKey = std::string(c.text).substr(0, std::string(c.text).find(' '));
            EXPECT_EQ(error.codingPath()[0], expectedKey) << c.text;
        }
    }
}

TEST(NeuralAmpModel, ChecksRunInTheirOrderAfterEveryKeyIsRead) {
    // Every count is wrong: the first check in order reports.
    Json json = Json::parse(nativeWith("weightHH", Json::array()));
    // Together with the empty weightHH this leaves three wrong counts, of which the message may
    // name just the first in check order. The weightIH array gets one element, so its count
    // differs from the empty ones in the message.
    json["biasIH"] = Json::array();
    json["weightIH"] = Json::array({1});
    try {
        (void)NeuralAmpModel::decode(json.dump());
        FAIL();
    } catch (const ModelDecodingError& error) {
        EXPECT_STREQ(error.what(), "weightIH must be 4·hiddenSize (4); got 1");
    }
    // A hidden size of 0 with a missing later key: reading fails before checking.
    json = Json::parse(nativeWith("hiddenSize", 0));
    // The file now has two faults. The kind keyNotFound shows that the missing key won over the
    // invalid size.
    json.erase("denseBias");
    try {
        (void)NeuralAmpModel::decode(json.dump());
        FAIL();
    } catch (const ModelDecodingError& error) {
        EXPECT_EQ(error.kind(), ModelDecodingError::Kind::keyNotFound);
    }
}

TEST(NeuralAmpModel, JsonFaultsAndWrongTypesAreDecodingErrors) {
    using K = ModelDecodingError::Kind;
    // The path leads from the root of the document to the fault, with array indices as decimal
    // text. It is empty when the fault concerns the document itself or a key missing at the top
    // level.
    struct Case {
        std::string text;
        K kind;
        std::vector<std::string> path;
    };
    // A number that does not fit an integer field, such as 1.5 or 2^64 - 1, counts as corrupted
    // data, while a value of another JSON type counts as a mismatch. There is no conversion
    // between types: the string "1" is no size and the number 1 is no truth value.
    const std::vector<Case> cases = {
        {"{\"hiddenSize\":1,", K::dataCorrupted, {}},
        {"", K::dataCorrupted, {}},
        {"[1,2]", K::typeMismatch, {}},
        {nativeWith("hiddenSize", 1.5), K::dataCorrupted, {"hiddenSize"}},
        {nativeWith("hiddenSize", 18446744073709551615ull), K::dataCorrupted, {"hiddenSize"}},
        {nativeWith("hiddenSize", "1"), K::typeMismatch, {"hiddenSize"}},
        {nativeWith("residual", 1), K::typeMismatch, {"residual"}},
        {nativeWith("weightHH", Json::array({1, 2, nullptr, 4})), K::typeMismatch, {"weightHH", "2"}},
        {nativeWith("denseBias", nullptr), K::typeMismatch, {"denseBias"}},
        {nativeWith("biasIH", Json::object()), K::typeMismatch, {"biasIH"}},
        {"{\"hiddenSize\":1}", K::keyNotFound, {}},
        // A number beyond a double's range is not read as infinity.
        {"{\"hiddenSize\":1,\"residual\":false,\"weightIH\":[1e400,0,0,0]}", K::dataCorrupted, {}},
    };
    for (const auto& c : cases) {
        try {
            (void)NeuralAmpModel::decode(c.text);
            ADD_FAILURE() << c.text << ": decoded";
        } catch (const ModelDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.text;
            EXPECT_EQ(error.codingPath(), c.path) << c.text;
        }
    }
    // Keys the format does not name are ignored; the smallest model needs 4, 4, 4, 4 and 1 elements.
    Json json = Json::parse(nativeWith("denseBias", 0.5));
    // The extra key must neither stop the decoding nor disturb the values read from the named
    // keys.
    json["comment"] = "captured at the desk";
    const NeuralAmpModel model = NeuralAmpModel::decode(json.dump());
    EXPECT_EQ(model.hiddenSize(), 1);
    EXPECT_EQ(model.weightHH(), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(model.denseBias(), 0.5);
}

TEST(ProteusModelImporter, ImportedFileEqualsItsNativeTwin) {
    const NeuralAmpModel imported = ProteusModelImporter::model(proteus());
    // The twin shows the mapping: nested rows are laid end to end, so [[0.1, 0.2], [0.3, 0.4],
    // ...] becomes 0.1, 0.2, 0.3, 0.4, and so on. The one row of lin.weight becomes denseWeight,
    // the single entry of lin.bias becomes denseBias, and a skip of 1 becomes residual true.
    const std::string nativeTwin = R"({"hiddenSize":2,"residual":true,
        "weightIH":[0.5,-0.25,1.5,2.0,-1.0,0.125,3.0,-0.75],
        "weightHH":[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8,-0.1,-0.2,-0.3,-0.4,-0.5,-0.6,-0.7,-0.8],
        "biasIH":[1,2,3,4,5,6,7,8],"biasHH":[-1,-2,-3,-4,-5,-6,-7,-8.5],
        "denseWeight":[0.9,-0.9],"denseBias":0.0625})";
    EXPECT_EQ(imported, NeuralAmpModel::decode(nativeTwin));
    // An imported model must also survive being written in the native format and read back.
    EXPECT_EQ(NeuralAmpModel::decode(imported.encode()), imported);
}

TEST(ProteusModelImporter, UnitTypeAndSkip) {
    // Letter case is ignored, but the whole word has to match: the list further down shows that a
    // trailing space or an added digit is refused.
    for (const char* word : {"lstm", "LsTm", "LSTM"})
        EXPECT_NO_THROW((void)ProteusModelImporter::model(proteusWith([&](Json& json) {
            json["model_data"]["unit_type"] = word;
        }))) << word;
    for (const char* word : {"GRU", "lstm ", "LSTM2", ""}) {
        try {
            (void)ProteusModelImporter::model(
                proteusWith([&](Json& json) { json["model_data"]["unit_type"] = word; }));
            ADD_FAILURE() << word << ": imported";
        } catch (const ProteusModelImporter::ImportError& error) {
            // The error carries the word as it stood in the file, so it is compared together with
            // the kind.
            EXPECT_EQ(error, ProteusModelImporter::ImportError(
                                 ProteusModelImporter::ImportError::Kind::unsupportedUnitType, word));
        }
    }
    // Skip acts as a flag: 0 turns the residual path off, and other values, negative ones
    // included, turn it on.
    for (auto [skip, residual] : {std::pair{0, false}, {1, true}, {-1, true}, {7, true}}) {
        const auto model =
            ProteusModelImporter::model(proteusWith([&](Json& json) { json["model_data"]["skip"] = skip; }));
        EXPECT_EQ(model.residual(), residual) << skip;
    }
}

TEST(ProteusModelImporter, ShapeProblemsGiveTheirTexts) {
    using Edit = std::function<void(Json&)>;
    struct Case {
        Edit edit;
        const char* text;
    };
    // The inner lambda captures by copy because it is stored in the table and runs after this
    // helper has returned; a reference to its parameters would dangle by then.
    const auto data = [](const char* key, Json value) -> Edit {
        return [=](Json& json) { json["model_data"][key] = value; };
    };
    const auto state = [](const char* key, Json value) -> Edit {
        return [=](Json& json) { json["state_dict"][key] = value; };
    };
    // With hidden = 2 the tables need 8 rows, and the texts state both the expected and the found
    // count. Row numbers in the messages count from 0. The three faulty forms of lin.weight, two
    // rows, a row of three and no row, share one message without a count.
    const std::vector<Case> cases = {
        {data("hidden_size", 0), "hidden_size must be > 0; got 0"},
        {data("hidden_size", -2), "hidden_size must be > 0; got -2"},
        {data("hidden_size", int64_t(1) << 61), "hidden_size must be at most 1024; got 2305843009213693952"},
        {[](Json& json) {
             // Two faults at once: the expected text names num_layers, so that check has to come
             // before the one for input_size.
             json["model_data"]["num_layers"] = 2;
             json["model_data"]["input_size"] = 3;
         },
         "only num_layers == 1 is supported; got 2"},
        {data("input_size", 3), "only input_size == 1 is supported; got 3"},
        {data("output_size", 0), "only output_size == 1 is supported; got 0"},
        {state("rec.weight_ih_l0", Json::parse("[[1],[2]]")),
         "rec.weight_ih_l0 rows must be 4·hidden (8); got 2"},
        {[](Json& json) {
             // The row count stays at 8 and just one row grows to two columns, so the check has to
             // look into the rows and not stop at their number.
             json["state_dict"]["rec.weight_ih_l0"][2] = Json::array({1, 2});
         },
         "rec.weight_ih_l0 row 2 must have input_size (1) columns; got 2"},
        {state("rec.weight_hh_l0", Json::array()), "rec.weight_hh_l0 rows must be 4·hidden (8); got 0"},
        {[](Json& json) { json["state_dict"]["rec.weight_hh_l0"][7] = Json::array({1}); },
         "rec.weight_hh_l0 row 7 must have hidden (2) columns; got 1"},
        {state("rec.bias_ih_l0", Json::array({1})), "rec.bias_ih_l0 must be 4·hidden (8); got 1"},
        {state("rec.bias_hh_l0", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9})),
         "rec.bias_hh_l0 must be 4·hidden (8); got 9"},
        {state("lin.weight", Json::parse("[[1,2],[3,4]]")), "lin.weight must be 1 × hidden (2)"},
        {state("lin.weight", Json::parse("[[1,2,3]]")), "lin.weight must be 1 × hidden (2)"},
        {state("lin.weight", Json::array()), "lin.weight must be 1 × hidden (2)"},
        {state("lin.bias", Json::array({1, 2})), "lin.bias must have output_size (1) entries; got 2"},
    };
    for (const auto& c : cases) {
        try {
            (void)ProteusModelImporter::model(proteusWith(c.edit));
            ADD_FAILURE() << c.text << ": imported";
        } catch (const ProteusModelImporter::ImportError& error) {
            // A wrong shape in an imported file is an ImportError with its own kind, whereas a
            // wrong count in a native file is a ModelDecodingError.
            EXPECT_EQ(error.kind(), ProteusModelImporter::ImportError::Kind::unsupportedShape);
            EXPECT_EQ(error.text(), c.text);
            EXPECT_STREQ(error.what(), c.text);
        }
    }
}

TEST(ProteusModelImporter, MissingKeysAndWrongTypesAreDecodingErrors) {
    using K = ModelDecodingError::Kind;
    // For a missing key the path ends at the object that should contain it; for a wrong value it
    // runs down to the value itself. An erased skip thus gives model_data, and a wrong unit_type
    // gives model_data, unit_type.
    struct Case {
        std::function<void(Json&)> edit;
        K kind;
        std::vector<std::string> path;
    };
    const std::vector<Case> cases = {
        {[](Json& json) { json["model_data"].erase("skip"); }, K::keyNotFound, {"model_data"}},
        {[](Json& json) { json["state_dict"].erase("lin.bias"); }, K::keyNotFound, {"state_dict"}},
        {[](Json& json) { json.erase("state_dict"); }, K::keyNotFound, {}},
        {[](Json& json) { json["model_data"]["unit_type"] = 4; },
         K::typeMismatch,
         {"model_data", "unit_type"}},
        {[](Json& json) { json["model_data"]["hidden_size"] = 2.5; },
         K::dataCorrupted,
         {"model_data", "hidden_size"}},
        {[](Json& json) { json["state_dict"]["rec.weight_hh_l0"][1][0] = "x"; },
         K::typeMismatch,
         {"state_dict", "rec.weight_hh_l0", "1", "0"}},
        {[](Json& json) {
             // A flat array where rows are expected: the fault is found at element 0, which is a
             // number instead of an array, so the path ends in "0" rather than at lin.weight.
             json["state_dict"]["lin.weight"] = Json::array({1, 2});
         },
         K::typeMismatch,
         {"state_dict", "lin.weight", "0"}},
    };
    for (const auto& c : cases) {
        try {
            (void)ProteusModelImporter::model(proteusWith(c.edit));
            ADD_FAILURE() << "imported";
        } catch (const ModelDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_EQ(error.codingPath(), c.path) << error.what();
        }
    }
    // Text that is not JSON raises the decoding error too, so ImportError stays reserved for
    // documents that could be read but describe an unsupported model.
    EXPECT_THROW((void)ProteusModelImporter::model("not json"), ModelDecodingError);
}

// Building a model directly from numbers ends the process on a wrong size or count instead of
// throwing, so callers have to get the counts right beforehand. The second argument of
// EXPECT_DEATH is a pattern that the error output must contain.
TEST(NeuralAmpModelDeathTest, MemberwiseConstructionStopsOnBrokenCounts) {
    // The extra parentheses around the constructor call are needed: the preprocessor does not
    // treat braces as grouping, so the commas inside {1, 2, 3, 4} would split the macro's
    // arguments.
    EXPECT_DEATH((NeuralAmpModel(0, false, {}, {}, {}, {}, {}, 0)), "hiddenSize");
    EXPECT_DEATH((NeuralAmpModel(1, false, {1, 2, 3, 4}, {1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1}, 0)),
                 "counts");
    // The arrays are empty and thus wrong as well, but the message must name hiddenSize, which
    // puts the size limit ahead of the counts here too.
    EXPECT_DEATH((NeuralAmpModel(int64_t(1) << 61, false, {}, {}, {}, {}, {}, 0)), "hiddenSize");
}
