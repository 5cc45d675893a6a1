# Copies the public headers that snippets include into <library folder>/include, keeping their repository
# paths, and writes the snippet prelude there; unchanged files keep their dates, so that a staged copy of
# the folder stays current until a header really changes.
#   cmake -DSOURCE_DIR=... -DDESTINATION=... -P StageSnippetHeaders.cmake
foreach(folder QuenmoorSynth graphdsl QuenmoorLiveCompile)
  file(GLOB_RECURSE headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.hpp)
  foreach(header ${headers})
    get_filename_component(parent ${DESTINATION}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(COPY_FILE ${SOURCE_DIR}/${header} ${DESTINATION}/${header} ONLY_IF_DIFFERENT)
  endforeach()
endforeach()
file(CONFIGURE OUTPUT ${DESTINATION}/QuenmoorSnippetPrelude.hpp CONTENT [[
#ifndef QUENMOOR_SNIPPET_PRELUDE_HPP
#define QUENMOOR_SNIPPET_PRELUDE_HPP
#include <QuenmoorSynth/QuenmoorSynth.hpp>
#include <QuenmoorLiveCompile/QuenmoorLiveCompile.hpp>
#endif
]])
