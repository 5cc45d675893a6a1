// Writes an LV2 bundle's manifest.ttl, <binary>.ttl and presets.ttl for the plug-in class linked into this
// program.
//
//     quenmoor-lv2-bundle BUNDLE-FOLDER BINARY-FILE-NAME

#include "plugins/lv2/QuenmoorLV2Plugin.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

// Generates the Turtle texts from the linked plug-in class and writes them into the bundle folder,
// creating it if needed. Returns 0 on success, 2 on a wrong argument count and 1 when an exception
// ends the work.
int main(int argc, char** argv) {
    using namespace QuenmoorSynth;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BUNDLE-FOLDER BINARY-FILE-NAME\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        const std::string binary = argv[2];
        // Only the last extension is replaced: "synth.so" gives "synth.ttl".
        const std::string pluginTurtle = std::filesystem::path(binary).stem().string() + ".ttl";
        std::filesystem::create_directories(folder);
        const auto write = [&](const std::string& name, const std::string& text) {
            std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
            file << text;
            // Flushing forces buffered bytes out, so a failed write shows here; so does a file
            // that never opened.
            if (!file.flush()) throw std::runtime_error("cannot write " + (folder / name).string());
        };
        write(pluginTurtle, quenmoorLV2PluginTurtle(quenmoorLV2PluginClass()));
        write("presets.ttl", quenmoorLV2PresetsTurtle(quenmoorLV2PluginClass()));
        // Written last, since it refers to both other files.
        write("manifest.ttl", quenmoorLV2ManifestTurtle(quenmoorLV2PluginClass(), binary, pluginTurtle));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
}
