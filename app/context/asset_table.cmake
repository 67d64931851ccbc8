# vantory_asset_table(<target> SYMBOL <function> DIR <dir> [DEPENDS <files>...])
#
# Embeds every file under <dir> into <target>: the generator vantory_asset_gen
# (app/context/asset_gen.cpp) writes one unit that defines
# `const app_context::AssetTable& <function>()` (a namespace-qualified name
# such as `app_context::web_assets` defines it in that namespace) over static
# constant arrays of the Brotli-compressed files, sorted by path. The unit is
# generated again whenever a file of <dir> changes; a file added or removed
# re-runs CMake (CONFIGURE_DEPENDS). A <dir> that other build steps fill (so
# that it is empty when CMake runs) names those steps' outputs in DEPENDS.
include_guard(GLOBAL)

function(vantory_asset_table target)
  cmake_parse_arguments(A "" "SYMBOL;DIR" "DEPENDS" ${ARGN})
  if(NOT A_SYMBOL OR NOT A_DIR)
    message(FATAL_ERROR "vantory_asset_table(${target}) needs SYMBOL and DIR")
  endif()
  cmake_path(ABSOLUTE_PATH A_DIR BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE dir)
  set(files "")
  if(IS_DIRECTORY ${dir})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  endif()
  string(REPLACE "::" "_" stem ${A_SYMBOL})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/assets/${target}_${stem}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND vantory_asset_gen ${output} ${A_SYMBOL} ${dir}
    DEPENDS vantory_asset_gen ${files} ${A_DEPENDS}
    COMMENT "Embedding ${dir} as ${A_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_link_libraries(${target} PRIVATE vantory_app_context)
endfunction()
