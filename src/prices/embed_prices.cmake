# Writes the price table into a C++ source: cmake -DIN=prices.json -DOUT=x.cpp -P embed_prices.cmake
# Plain CMake, so compiling the table in needs no other tool (g++ 12 has no #embed).
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "embed_prices.cmake needs -DIN=<json> and -DOUT=<cpp>")
endif()

file(READ "${IN}" content)

# A raw string literal keeps the generated file readable; pick a delimiter the
# text cannot close early.
set(delimiter "prices")
set(n 0)
string(FIND "${content}" ")${delimiter}\"" clash)
while(NOT clash EQUAL -1)
  math(EXPR n "${n} + 1")
  set(delimiter "prices${n}")
  string(FIND "${content}" ")${delimiter}\"" clash)
endwhile()

set(source "// Generated from ${IN}; edit that file instead.
namespace brindlewick {
extern const char kBuiltinPrices[];
const char kBuiltinPrices[] = R\"${delimiter}(${content})${delimiter}\";
}  // namespace brindlewick
")

# An unchanged table leaves the file's time alone, so nothing recompiles.
if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${source}")
