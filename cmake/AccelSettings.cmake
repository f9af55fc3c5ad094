# Compile settings shared by both extension modules and the C++ unit tests.
#
# Fixed numerics: no FMA contraction and no -ffast-math, so ordered sums and
# NaN propagation are what the kernels say. -mavx2 selects libmvec's
# four-lane cos/sin for the tile loops. No -mfma: with the FMA instructions
# enabled, g++ 12 fuses the alternating add/subtract lanes of complex
# arithmetic into vfmaddsub/vfmsubadd despite -ffp-contract=off; std::fma
# still rounds once, through libm (tests/test_no_fma.py).
set(ACCEL_CXX_FLAGS -O3 -mavx2 -ffp-contract=off)
# Extra flags (e.g. sanitizers) for an instrumented build.
set(ACCEL_EXTRA_FLAGS "" CACHE STRING "additional compile and link flags")
separate_arguments(ACCEL_EXTRA_LIST UNIX_COMMAND "${ACCEL_EXTRA_FLAGS}")

find_package(OpenMP REQUIRED COMPONENTS CXX)

get_filename_component(ACCEL_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/../src ABSOLUTE)

# The one include root, src/: includes name their family folder. Both modules
# and the C++ tests link this.
if(NOT TARGET accel_core)
    add_library(accel_core INTERFACE)
    target_include_directories(accel_core INTERFACE ${ACCEL_SRC_DIR})
endif()

# Apply the project's flags, OpenMP and the core headers to a target (module,
# test executable or object library), so the tests run the code the modules
# ship: the same vector paths and the same parallel regions.
function(accel_apply_compile_settings target)
    target_compile_options(${target} PRIVATE ${ACCEL_CXX_FLAGS} ${ACCEL_EXTRA_LIST} -Wall -Wextra)
    target_link_options(${target} PRIVATE ${ACCEL_EXTRA_LIST})
    target_link_libraries(${target} PRIVATE accel_core OpenMP::OpenMP_CXX m)
endfunction()
