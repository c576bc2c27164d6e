# The numbered SQL migrations in migrations/ are compiled into the program:
# each script becomes a string literal holding its exact bytes (its checksum
# covers every byte), with the version and description taken from the file
# name ("0003_frames_per_job_key.sql" -> 3, "frames per job key").
file(GLOB CLIPWREN_MIGRATION_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/migrations/*.sql)
list(SORT CLIPWREN_MIGRATION_FILES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CLIPWREN_MIGRATION_FILES})

set(_cw_entries "")
foreach(_cw_file ${CLIPWREN_MIGRATION_FILES})
  get_filename_component(_cw_name ${_cw_file} NAME)
  if(NOT _cw_name MATCHES "^([0-9]+)_(.+)\\.sql$")
    message(FATAL_ERROR "migration file name must be NNNN_description.sql: ${_cw_name}")
  endif()
  math(EXPR _cw_version "${CMAKE_MATCH_1}")
  string(REPLACE "_" " " _cw_description "${CMAKE_MATCH_2}")
  file(READ ${_cw_file} _cw_hex HEX)
  string(LENGTH "${_cw_hex}" _cw_hex_len)
  math(EXPR _cw_size "${_cw_hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _cw_escaped "${_cw_hex}")
  string(APPEND _cw_entries
    "    {${_cw_version}, \"${_cw_description}\", std::string_view(\"${_cw_escaped}\", ${_cw_size})},\n")
endforeach()

if(_cw_entries STREQUAL "")
  set(_cw_body "std::span<const Script> embedded() { return {}; }\n")
else()
  set(_cw_body "namespace {\nconstexpr Script kScripts[] = {\n${_cw_entries}};\n}  // namespace\n\nstd::span<const Script> embedded() { return kScripts; }\n")
endif()

set(CLIPWREN_MIGRATIONS_SOURCE ${CMAKE_BINARY_DIR}/generated/migrations_embedded.cpp)
set(_cw_content "// Generated from migrations/*.sql by cmake/migrations.cmake.\n#include \"db/migrations.hpp\"\n\nnamespace clipwren::db::migrations {\n\n${_cw_body}\n}  // namespace clipwren::db::migrations\n")
clipwren_write_if_changed(${CLIPWREN_MIGRATIONS_SOURCE} "${_cw_content}")
list(APPEND CLIPWREN_SOURCES ${CLIPWREN_MIGRATIONS_SOURCE})
