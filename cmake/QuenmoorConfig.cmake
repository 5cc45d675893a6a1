# find_package(Quenmoor) for host programs: the imported targets Quenmoor::QuenmoorDynamic and
# Quenmoor::QuenmoorLiveCompileDynamic, and Quenmoor::QuenmoorLiveCompileUIDynamic (the scratchpad window)
# when Qt 6 Widgets is found too.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/QuenmoorTargets.cmake")
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/QuenmoorUITargets.cmake")
  find_package(Qt6 QUIET COMPONENTS Widgets)
  if(Qt6Widgets_FOUND)
    include("${CMAKE_CURRENT_LIST_DIR}/QuenmoorUITargets.cmake")
  endif()
endif()
