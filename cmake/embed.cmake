# The built user interface (app/dist) is compressed into a generated source
# file at build time. Without a built UI the program embeds nothing and the
# page scheme answers with a short notice.
#
# The file list is taken at configure time; CONFIGURE_DEPENDS makes every build
# look again, so a new bundle (new hashed names) reconfigures by itself, and a
# changed file re-runs the tool through the DEPENDS below.
set(CLIPWREN_UI_DIST ${CMAKE_SOURCE_DIR}/app/dist)
set(CLIPWREN_EMBED_DIR ${CMAKE_BINARY_DIR}/generated)
set(CLIPWREN_EMBED_LIST ${CLIPWREN_EMBED_DIR}/embedded_ui.list)
set(CLIPWREN_EMBED_SOURCE ${CLIPWREN_EMBED_DIR}/embedded_ui.cpp)

file(GLOB_RECURSE CLIPWREN_UI_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false
     RELATIVE ${CLIPWREN_UI_DIST} ${CLIPWREN_UI_DIST}/*)
# Hidden files (the bundle's build stamp) are not part of the page.
list(FILTER CLIPWREN_UI_FILES EXCLUDE REGEX "(^|/)\\.")
list(SORT CLIPWREN_UI_FILES)

# Rewritten only when the list changes, so an unchanged bundle embeds nothing anew.
string(JOIN "\n" _clipwren_embed_list_text ${CLIPWREN_UI_FILES})
set(_clipwren_embed_old "")
if(EXISTS ${CLIPWREN_EMBED_LIST})
  file(READ ${CLIPWREN_EMBED_LIST} _clipwren_embed_old)
endif()
if(NOT _clipwren_embed_old STREQUAL "${_clipwren_embed_list_text}\n")
  file(WRITE ${CLIPWREN_EMBED_LIST} "${_clipwren_embed_list_text}\n")
endif()

add_executable(clipwren_embed_files ${CMAKE_SOURCE_DIR}/cmake/embed_files.cpp)
target_link_libraries(clipwren_embed_files PRIVATE ZLIB::ZLIB)

list(TRANSFORM CLIPWREN_UI_FILES PREPEND ${CLIPWREN_UI_DIST}/ OUTPUT_VARIABLE _clipwren_embed_inputs)
add_custom_command(
  OUTPUT ${CLIPWREN_EMBED_SOURCE}
  COMMAND clipwren_embed_files ${CLIPWREN_UI_DIST} ${CLIPWREN_EMBED_LIST} ${CLIPWREN_EMBED_SOURCE}
  DEPENDS clipwren_embed_files ${CLIPWREN_EMBED_LIST} ${_clipwren_embed_inputs}
  COMMENT "Embedding the page files"
  VERBATIM)

set(CLIPWREN_EMBEDDED_SOURCES ${CLIPWREN_EMBED_SOURCE})
