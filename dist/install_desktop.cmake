# Writes the desktop entry at install time, naming the installed program and the folder of its
# pictures, so that --prefix and DESTDIR are honoured. The program reads its pictures from its
# current folder: the entry's Path is that folder. Expects GURIVO_DESKTOP_IN, GURIVO_BINDIR and
# GURIVO_DATADIR (relative to the prefix, or absolute).
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${GURIVO_${dir}}")
    set(full_${dir} "${GURIVO_${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${GURIVO_${dir}}")
  endif()
endforeach()
set(program "${full_BINDIR}/gurivo")
set(pictures "${full_DATADIR}/gurivo")

# An Exec path with characters the desktop entry format reserves is quoted, with ", `, $ and \
# escaped; every value then escapes its backslashes.
set(exec "${program}")
if(exec MATCHES "[^A-Za-z0-9/._+,:@%=-]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\\" "\\\\" path "${pictures}")

file(READ "${GURIVO_DESKTOP_IN}" entry)
string(REPLACE "@EXEC@" "${exec}" entry "${entry}")
string(REPLACE "@PATH@" "${path}" entry "${entry}")
set(out "$ENV{DESTDIR}${full_DATADIR}/applications/gurivo.desktop")
message(STATUS "Installing: ${out}")
file(WRITE "${out}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${full_DATADIR}/applications/gurivo.desktop")
