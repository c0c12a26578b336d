# Every target links zum_options: language level, warnings and (optionally) sanitizers.
add_library(zum_options INTERFACE)
target_compile_options(zum_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(ZUM_WARNINGS_AS_ERRORS)
  target_compile_options(zum_options INTERFACE -Werror)
endif()
# g++ 12 reports false positives from inside libstdc++'s vector and string
# code once it inlines at -O3 (stringop-overflow, restrict, array-bounds on
# plain insert and append calls); they say nothing about this code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zum_options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overflow -Wno-restrict -Wno-array-bounds>)
endif()
