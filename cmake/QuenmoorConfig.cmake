# find_package(Quenmoor) for host programs: the imported targets Quenmoor::QuenmoorDynamic and
# Quenmoor::QuenmoorLiveCompileDynamic.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/QuenmoorTargets.cmake")
