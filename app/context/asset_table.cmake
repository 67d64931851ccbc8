# vantory_asset_table(<target> SYMBOL <function> DIR <dir> [DEPENDS <files>...])
#
# Embeds every file under <dir> into <target>: the generator vantory_asset_gen
# (app/context/asset_gen.cpp) writes one unit that defines
# `const app_context::AssetTable& <function>()` (a namespace-qualified name
# such as `app_context::web_assets` defines it in that namespace) over static
# constant arrays of the Brotli-compressed files, sorted by path. The unit is
# generated again whenever a file of <dir> changes, and when one is added or
# removed (CMake re-runs, CONFIGURE_DEPENDS, and rewrites the list of files the
# unit depends on). A <dir> that other build steps fill names those steps'
# outputs in DEPENDS instead: it is not searched when CMake runs.
include_guard(GLOBAL)

function(vantory_asset_table target)
  cmake_parse_arguments(A "" "SYMBOL;DIR" "DEPENDS" ${ARGN})
  if(NOT A_SYMBOL OR NOT A_DIR)
    message(FATAL_ERROR "vantory_asset_table(${target}) needs SYMBOL and DIR")
  endif()
  cmake_path(ABSOLUTE_PATH A_DIR BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE dir)
  set(files "")
  if(NOT A_DEPENDS AND IS_DIRECTORY ${dir})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  endif()
  string(REPLACE "::" "_" stem ${A_SYMBOL})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/assets/${target}_${stem}.cpp)
  # Rewritten only when the list changes: a removed file, which the build
  # would not notice from the dependencies left, still makes the unit anew.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/assets/${target}_${stem}.files)
  string(REPLACE ";" "\n" list_text "${files};${A_DEPENDS}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${list_text}\n" @ONLY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND vantory_asset_gen ${output} ${A_SYMBOL} ${dir}
    DEPENDS vantory_asset_gen ${files} ${A_DEPENDS} ${list_file}
    COMMENT "Embedding ${dir} as ${A_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_link_libraries(${target} PRIVATE vantory_app_context)
endfunction()
