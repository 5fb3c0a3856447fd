# Fails when the serial layer's library refers to iostreams, std::filesystem or the C++ locale.
# The layer reads the machine's files with plain system calls: an iostream sets up every facet of
# the locale at a program's first open, and std::filesystem's path brings the locale's code into a
# program linked with the static C++ library, code and data the program otherwise never touches.
# cmake -DNM=<nm> -DLIBRARY=<libgurivo_win32.a> -P no_locale.cmake
execute_process(COMMAND ${NM} -C --undefined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${LIBRARY} failed: ${errors}")
endif()
string(REGEX MATCHALL
  "[^\n]*(std::locale|std::ios_base|std::filesystem|basic_ios<|basic_streambuf<|basic_filebuf<|basic_[io]?fstream<|basic_[io]?stringstream<|basic_istream<|basic_ostream<)[^\n]*"
  found "${symbols}")
if(found)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "the serial layer refers to iostreams, std::filesystem or the locale:\n${found}")
endif()
