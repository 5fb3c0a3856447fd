# gurivo_embed_text(<target> <file> <symbol>)
# Compiles <file> into <target> as `extern const char <symbol>[]`, NUL-terminated, regenerated when
# the file changes. Extra KEY=VALUE pairs after the symbol are passed to the generator as
# replacements (`@KEY@` in the file becomes VALUE).
set(GURIVO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake)

function(gurivo_embed_text target file symbol)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  set(defs "")
  foreach(pair IN LISTS ARGN)
    list(APPEND defs "-DREPLACE_${pair}")
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DSYMBOL=${symbol} ${defs}
            -P ${GURIVO_EMBED_SCRIPT}
    DEPENDS ${abs} ${GURIVO_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
