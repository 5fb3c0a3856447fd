# How the program's code is laid out when it is linked (GNU ld only; other linkers get the default
# layout):
#
# gurivo_lay_out_code(<target> <order file> <library>...)
#   Compiles <target> and the static <library>s with one section per function and per object, and
#   links <target> with a linker script made from <order file>: the input sections named there come
#   first, in that order, in an output section of their own before .text, so the code a run touches
#   lies on as few pages as possible; sections nothing refers to are dropped. The kernel maps a
#   program's cached file pages 64 KiB at a time around each page touched (fault-around), so the
#   segments are aligned to that. The file holds one input section a line: a section name
#   (`.text._ZN3foo3barEv`, matched in every object) or a whole section of one object
#   (`*libgcc.a:_popcountsi2.o(.text)`); `#` starts a comment. A name no object has matches
#   nothing, so a stale list costs memory, never the build. The link also writes
#   <target>.map beside the program, which scripts/code-order reads to make the list again.
#   Rarely read data named by `RARE_DATA <section>...` (the port name glyphs) is put after all
#   other read-only data, away from what the start reads.
#
# gurivo_pack_relative_relocations(<target>)
#   Links <target> with its relative relocations packed (DT_RELR: a bitmap instead of 24 bytes a
#   pointer, which the loader reads at every start) where the linker and the C library support
#   them: GNU ld 2.38 and glibc 2.36 or newer, checked by running a program linked so.
include_guard(GLOBAL)
include(CheckCXXSourceRuns)

function(_gurivo_linker_is_gnu_ld out)
  if(NOT DEFINED CACHE{GURIVO_LINKER_IS_GNU_LD})
    separate_arguments(flags UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -Wl,--version
                    OUTPUT_VARIABLE version ERROR_QUIET RESULT_VARIABLE status)
    set(gnu OFF)
    if(status EQUAL 0 AND version MATCHES "^GNU ld")
      set(gnu ON)
    endif()
    set(GURIVO_LINKER_IS_GNU_LD ${gnu} CACHE INTERNAL "The C++ compiler links with GNU ld")
  endif()
  set(${out} ${GURIVO_LINKER_IS_GNU_LD} PARENT_SCOPE)
endfunction()

function(gurivo_lay_out_code target order_file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "RARE_DATA")
  _gurivo_linker_is_gnu_ld(gnu)
  if(NOT gnu)
    message(STATUS "Code layout of ${target}: the default (the linker is not GNU ld)")
    return()
  endif()
  foreach(library ${target} ${arg_UNPARSED_ARGUMENTS})
    target_compile_options(${library} PRIVATE -ffunction-sections -fdata-sections)
  endforeach()

  get_filename_component(order_file ${order_file} ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${order_file})
  file(STRINGS ${order_file} lines)
  set(ordered "")
  set(count 0)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    # A section name, or FILE(SECTION); anything else (a hand edit gone wrong) is left out, so
    # the linker script stays valid.
    if(line MATCHES "^[.A-Za-z0-9_$]+$")
      string(APPEND ordered "    *(${line})\n")
    elseif(line MATCHES "^[*A-Za-z0-9_.+:/-]+\\([.A-Za-z0-9_$]+\\)$")
      string(APPEND ordered "    ${line}\n")
    else()
      message(WARNING "${order_file}: left out, not an input section: ${line}")
      continue()
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
  set(rare "")
  foreach(section IN LISTS arg_RARE_DATA)
    string(APPEND rare "    *(${section})\n")
  endforeach()

  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-layout.ld)
  set(text "/* Made by cmake/CodeLayout.cmake from ${order_file}. */\n")
  string(APPEND text "SECTIONS\n{\n  .text.ordered :\n  {\n${ordered}  }\n}\nINSERT BEFORE .text;\n")
  if(NOT rare STREQUAL "")
    string(APPEND text "SECTIONS\n{\n  .rodata.rare :\n  {\n${rare}  }\n}\n"
                       "INSERT AFTER .gcc_except_table;\n")
  endif()
  file(CONFIGURE OUTPUT ${script} CONTENT "${text}" @ONLY)
  # Segments start on 64 KiB boundaries in the file and in memory (the loader places the program
  # at an address so aligned), so the start's code begins where a block of the kernel's
  # fault-around begins and spans as few blocks as its size allows, whatever the address.
  target_link_options(${target} PRIVATE "LINKER:--gc-sections" "LINKER:-T,${script}"
                      "LINKER:-z,max-page-size=0x10000"
                      "LINKER:-Map=$<TARGET_FILE:${target}>.map")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  message(STATUS "Code layout of ${target}: ${count} input sections first (${order_file})")
endfunction()

function(gurivo_pack_relative_relocations target)
  _gurivo_linker_is_gnu_ld(gnu)
  if(NOT gnu)
    return()
  endif()
  if(NOT DEFINED CACHE{GURIVO_PACKED_RELOCATIONS})
    set(CMAKE_REQUIRED_LINK_OPTIONS -pie -Wl,-z,pack-relative-relocs)
    set(CMAKE_REQUIRED_FLAGS -fPIE)
    set(CMAKE_REQUIRED_QUIET ON)
    # Relative relocations the loader must apply: a table of pointers.
    check_cxx_source_runs([[
      static int a = 1, b = 2;
      static int* volatile table[] = {&a, &b, &a};
      int main() { return *table[0] + *table[1] + *table[2] == 4 ? 0 : 1; }
    ]] GURIVO_PACKED_RELOCATIONS)
  endif()
  if(GURIVO_PACKED_RELOCATIONS)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()
