// Builtin rows of the synthesis core's generators: channel selection.

#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"

namespace QuenmoorLiveCompile {

namespace {

using QuenmoorSynth::ValidGeneratorInput;

template <class View>
ValidGeneratorInput makeChannelSelect(DSLRowArguments& arguments) {
    ValidGeneratorInput source = arguments.input("source");
    const int64_t channel = arguments.integer("channel");
    // The view counts channels from 0; a channel at or past the source's count is silence, below 0 there
    // is no channel at all.
    if (channel < 0) throw arguments.outOfRange("channel");
    return QuenmoorSynth::make<View>(std::move(source), channel);
}

std::vector<DSLBuiltin> coreRows() {
    const std::vector<DSLParameter> channelSelect = {DSLParameter::channels("source"),
                                                     DSLParameter::integer("channel")};
    return {
        {"ChannelSelect", DSLRate::audio, channelSelect,
         makeChannelSelect<QuenmoorSynth::ChannelSelect::Audio>},
        {"ChannelSelect", DSLRate::control, channelSelect,
         makeChannelSelect<QuenmoorSynth::ChannelSelect::Control>},
    };
}

const DSLRowSource coreRowSource(coreRows);

} // namespace

} // namespace QuenmoorLiveCompile
