# kor_product_pch()
#
# With KOR_PRODUCT_PCH, our own libraries and programs read a precompiled
# header of the standard and system headers they share (the test and fuzz
# programs have theirs already). The test command turns it on in the
# ThreadSanitizer tree, compiled at -O0, and in the fuzz targets' (clang),
# where those headers are a fifth of a unit's compile time. The shipped
# build keeps it off: at -O2 g++ 12 then reports its known false bounds
# warnings from the standard headers' inlined code, which it otherwise
# leaves unsaid.
#
# One header is made per set of flags it depends on (position-independent
# code of a library or of a program, hidden visibility, the target's own
# code generation options), each by an empty target of its own with those
# properties, and every target of ours reuses the one that matches it. A
# target with C sources, a precompiled header of its own or flags that
# differ in some other way the header depends on is left alone (g++ would
# then say the header was invalid and parse it). The headers are the fuzz
# programs' (KOR_STD_PCH_HEADERS, cmake/KorTesting.cmake).

function(kor_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kor_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kor_product_pch)
  kor_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(kind program)
    elseif(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      set(kind library)
    else()
      continue()
    endif()
    if(target MATCHES "^kor_(test|fuzz|product)_pch")
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(cxx OFF)
    set(other OFF)
    foreach(source ${sources})
      if(source MATCHES "\\.(cpp|cc|cxx)$")
        set(cxx ON)
      elseif(source MATCHES "\\.(c|S|s)$")
        set(other ON)
      endif()
    endforeach()
    if(NOT cxx OR other)
      continue()
    endif()
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    get_target_property(inlines ${target} VISIBILITY_INLINES_HIDDEN)
    if(NOT visibility)
      set(visibility default)
    endif()
    if(inlines)
      set(inlines hidden)
    else()
      set(inlines default)
    endif()
    # The code generation options of the target's own (a sanitizer's or the
    # fuzzer's coverage, an optimisation level): clang refuses a header made
    # without them, g++ ignores it; the donor takes the target's options.
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(NOT options)
      set(options)
    endif()
    set(significant)
    foreach(option ${options})
      if(option MATCHES "^-(f|O|g|m)" AND NOT option MATCHES "^-fdiagnostics")
        list(APPEND significant ${option})
      endif()
    endforeach()
    string(MD5 flags "${significant}")
    string(SUBSTRING ${flags} 0 8 flags)
    set(donor kor_product_pch_${kind}_${visibility}_${inlines}_${flags})
    if(NOT TARGET ${donor})
      set(source ${CMAKE_BINARY_DIR}/${donor}.cpp)
      if(kind STREQUAL "program")
        file(WRITE ${source} "int main() { return 0; }\n")
        add_executable(${donor} EXCLUDE_FROM_ALL ${source})
      else()
        file(WRITE ${source} "int ${donor}() { return 0; }\n")
        add_library(${donor} STATIC EXCLUDE_FROM_ALL ${source})
      endif()
      set_target_properties(${donor} PROPERTIES UNITY_BUILD OFF COMPILE_OPTIONS "${options}")
      if(NOT visibility STREQUAL "default")
        set_target_properties(${donor} PROPERTIES CXX_VISIBILITY_PRESET ${visibility})
      endif()
      if(inlines STREQUAL "hidden")
        set_target_properties(${donor} PROPERTIES VISIBILITY_INLINES_HIDDEN ON)
      endif()
      target_precompile_headers(${donor} PRIVATE ${KOR_STD_PCH_HEADERS})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endforeach()
endfunction()
