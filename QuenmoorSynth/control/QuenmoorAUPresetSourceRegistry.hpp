#pragma once

// Sources that a plug-in's presets and saved state can hold. A generator that drives a live parameter in
// place of its value cannot be stored as such, so a generator class that can be saved adopts
// QuenmoorAUPresetCodable: it names its kind with a type identifier, reports its settings as numbers by name,
// and can be made again from them. The process-wide registry maps type identifiers to those classes, so a
// saved or preset source can be made again.

#include "QuenmoorSynth/graph/Generator.hpp"

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QuenmoorSynth {

/// The settings of a savable source, by name.
using QuenmoorAUPresetParameters = std::map<std::string, float>;

/// Adopted by generator classes that can be saved in a preset or state. A class also provides
/// `static std::string presetTypeID()` and
/// `static std::shared_ptr<GeneratorBase> makeFromPreset(const QuenmoorAUPresetParameters&)`.
class QuenmoorAUPresetCodable {
public:
    virtual ~QuenmoorAUPresetCodable() = default;
    /// The identifier of the instance's class, as its static presetTypeID() answers.
    virtual std::string instancePresetTypeID() const = 0;
    /// The instance's settings.
    virtual QuenmoorAUPresetParameters presetParameters() const = 0;
};

template <class T>
concept QuenmoorAUPresetCodableClass = std::derived_from<T, QuenmoorAUPresetCodable> &&
    requires(const QuenmoorAUPresetParameters& parameters) {
    { T::presetTypeID() } -> std::convertible_to<std::string>;
    { T::makeFromPreset(parameters) } -> std::convertible_to<std::shared_ptr<GeneratorBase>>;
};

/// A source to drive a parameter: a registered class and the settings it is made from.
struct QuenmoorAUPresetSourceDescriptor {
    std::string typeID;
    QuenmoorAUPresetParameters parameters;

    bool operator==(const QuenmoorAUPresetSourceDescriptor&) const = default;
};

/// The process-wide table, type identifier -> factory, guarded by one mutex. Starts empty.
class QuenmoorAUPresetSourceRegistry {
public:
    using Factory = std::function<std::shared_ptr<GeneratorBase>(const QuenmoorAUPresetParameters&)>;

    QuenmoorAUPresetSourceRegistry() = delete;

    /// Enters the class under its identifier, replacing an earlier entry of that identifier.
    template <QuenmoorAUPresetCodableClass T>
    static void registerClass() {
        registerFactory(T::presetTypeID(), [](const QuenmoorAUPresetParameters& parameters) {
            return T::makeFromPreset(parameters);
        });
    }
    /// Enters a factory under `typeID`, replacing an earlier entry.
    static void registerFactory(const std::string& typeID, Factory factory);
    /// Removes the entry if there is one.
    static void unregister(const std::string& typeID);
    /// Null when the identifier is not registered. The factory runs after the mutex is released, so it may
    /// use the registry itself.
    static std::shared_ptr<GeneratorBase> makeGenerator(const QuenmoorAUPresetSourceDescriptor& descriptor);
    /// The registered identifiers, sorted ascending.
    static std::vector<std::string> registeredTypeIDs();
};

} // namespace QuenmoorSynth
