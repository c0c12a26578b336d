# Every target links zum_options: language level, warnings and (optionally) sanitizers.
add_library(zum_options INTERFACE)
target_compile_options(zum_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(ZUM_WARNINGS_AS_ERRORS)
  target_compile_options(zum_options INTERFACE -Werror)
endif()
