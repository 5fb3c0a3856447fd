# Fails when the serial layer's library refers to iostreams or the C++ locale: the layer reads the
# machine's files with plain system calls, so a program's first open does not set up the locale's
# every facet (code and data the program otherwise never touches).
# cmake -DNM=<nm> -DLIBRARY=<libgurivo_win32.a> -P no_iostream.cmake
execute_process(COMMAND ${NM} -C --undefined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${LIBRARY} failed: ${errors}")
endif()
string(REGEX MATCHALL
  "[^\n]*(std::locale|std::ios_base|basic_ios<|basic_streambuf<|basic_filebuf<|basic_[io]?fstream<|basic_[io]?stringstream<|basic_istream<|basic_ostream<)[^\n]*"
  found "${symbols}")
if(found)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "the serial layer refers to iostreams or the locale:\n${found}")
endif()
