# Writes OUT, a C++ file defining `extern const char SYMBOL[]` with the bytes of IN.
# Every variable REPLACE_<KEY>=<VALUE> replaces the text @KEY@ in IN before embedding.
file(READ ${IN} text)
get_cmake_property(vars VARIABLES)
foreach(var IN LISTS vars)
  if(var MATCHES "^REPLACE_(.+)$")
    string(REPLACE "@${CMAKE_MATCH_1}@" "${${var}}" text "${text}")
  endif()
endforeach()
string(HEX "${text}" hex)
string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\nextern const char ${SYMBOL}[];\nconst char ${SYMBOL}[] = {${bytes}'\\0'};\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
