/*
 * Keeps one table of factories by type identifier for the whole process and makes sources from it.
 * Every access goes through table() and holds the table's mutex; makeGenerator() gives the mutex
 * up before it calls the factory it found.
 */
#include "QuenmoorSynth/control/QuenmoorAUPresetSourceRegistry.hpp"

#include <mutex>

namespace QuenmoorSynth {

namespace {

struct RegistryTable {
    std::mutex lock;
    std::map<std::string, QuenmoorAUPresetSourceRegistry::Factory> factories;
};

RegistryTable& table() {
    // Made at first use and never destroyed, so registrations from static destructors stay safe.
    static auto* registry = new RegistryTable;
    return *registry;
}

} // namespace

void QuenmoorAUPresetSourceRegistry::registerFactory(const std::string& typeID, Factory factory) {
    RegistryTable& registry = table();
    std::lock_guard guard(registry.lock);
    registry.factories.insert_or_assign(typeID, std::move(factory));
}

void QuenmoorAUPresetSourceRegistry::unregister(const std::string& typeID) {
    RegistryTable& registry = table();
    std::lock_guard guard(registry.lock);
    registry.factories.erase(typeID);
}

std::shared_ptr<GeneratorBase>
QuenmoorAUPresetSourceRegistry::makeGenerator(const QuenmoorAUPresetSourceDescriptor& descriptor) {
    Factory factory;
    {
        RegistryTable& registry = table();
        std::lock_guard guard(registry.lock);
        const auto found = registry.factories.find(descriptor.typeID);
        if (found == registry.factories.end()) return nullptr;
        // A copy, not a reference: once the mutex is released another thread may replace or erase
        // the entry, and the copied callable stays alive through the call below.
        factory = found->second;
    }
    return factory(descriptor.parameters);
}

std::vector<std::string> QuenmoorAUPresetSourceRegistry::registeredTypeIDs() {
    RegistryTable& registry = table();
    std::lock_guard guard(registry.lock);
    std::vector<std::string> ids;
    ids.reserve(registry.factories.size());
    // std::map iterates by ascending key, which is what gives the sorted order.
    for (const auto& entry : registry.factories)
        ids.push_back(entry.first);
    return ids;
}

} // namespace QuenmoorSynth
