# The image reader's libFuzzer target, built with a clang that has libFuzzer
# and compiles our C++23 (clang 16 or later), and a short run as a test.
find_program(VESK_FUZZ_CXX NAMES clang++-19 clang++-18 clang++-17 clang++-16)
if(NOT VESK_FUZZ_CXX)
  message(STATUS "No clang 16 or later: the ISO fuzz test is left out")
  return()
endif()

set(src ${PROJECT_SOURCE_DIR}/src)
set(iso_fuzz_sources
  ${CMAKE_CURRENT_LIST_DIR}/iso_fuzz.cpp
  ${src}/stick/iso/reader.cpp ${src}/stick/iso/iso.cpp ${src}/stick/iso/text.cpp ${src}/util/error.cpp ${src}/util/text.cpp
  ${src}/util/humansize.cpp)
file(GLOB iso_fuzz_headers CONFIGURE_DEPENDS ${src}/stick/iso/*.h ${src}/util/*.h ${src}/stick/release/hash.h ${src}/stick/records.h)
set(iso_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/iso_fuzzer)
get_target_property(fmt_includes fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
set(fmt_flags -DFMT_SHARED)
foreach(dir ${fmt_includes})
  if(NOT dir STREQUAL "/usr/include")
    list(APPEND fmt_flags -isystem ${dir})
  endif()
endforeach()
# libstdc++ 12 gates <expected> on a concepts level that clang 16 implements but does not announce.
add_custom_command(OUTPUT ${iso_fuzz_bin}
  COMMAND ${VESK_FUZZ_CXX} -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
          -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
          -I${src} ${fmt_flags} ${iso_fuzz_sources} $<TARGET_LINKER_FILE:fmt::fmt> -o ${iso_fuzz_bin}
  DEPENDS ${iso_fuzz_sources} ${iso_fuzz_headers}
  COMMENT "Building the ISO fuzz target with ${VESK_FUZZ_CXX}"
  VERBATIM)
add_custom_target(iso_fuzz ALL DEPENDS ${iso_fuzz_bin})
add_test(NAME iso_fuzz COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_iso_fuzz.sh ${iso_fuzz_bin} 30)
set_tests_properties(iso_fuzz PROPERTIES TIMEOUT 300)
