# Run by the build (cmake -P) once the toolkit's modules are linked. Writes
#   - STRIPPED_DIR/<module>.so: each module stripped of everything the loader does not read
#     (kvorb carries these bytes, so no debug data rides along in a download installer);
#   - EXPORTS: the linker's dynamic list of every symbol the modules leave undefined; kvorb
#     exports the ones it defines (the toolkit model and the platform layer the modules call),
#     and nothing else of its own.
# Inputs: -DMODULES=a.so;b.so -DSTRIPPED_DIR=... -DEXPORTS=... -DNM=... -DSTRIP=...
set(_symbols "")
foreach(_m ${MODULES})
  get_filename_component(_name ${_m} NAME)
  execute_process(COMMAND ${STRIP} --strip-all -o ${STRIPPED_DIR}/${_name}.tmp ${_m} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot strip ${_m}")
  endif()
  # Replaced only when the bytes change, so kvorb relinks only then.
  file(COPY_FILE ${STRIPPED_DIR}/${_name}.tmp ${STRIPPED_DIR}/${_name} ONLY_IF_DIFFERENT)
  file(REMOVE ${STRIPPED_DIR}/${_name}.tmp)
  execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${_m} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot read the symbols of ${_m}")
  endif()
  string(REPLACE "\n" ";" _lines "${_out}")
  foreach(_line ${_lines})
    # "name[@version] U [value size]": the name without its version.
    if(_line MATCHES "^([^ @]+)")
      list(APPEND _symbols "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _symbols)
list(SORT _symbols)
set(_text "{\n")
foreach(_s ${_symbols})
  string(APPEND _text "  \"${_s}\";\n")
endforeach()
string(APPEND _text "};\n")
set(_old "")
if(EXISTS ${EXPORTS})
  file(READ ${EXPORTS} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${EXPORTS} "${_text}")
endif()
