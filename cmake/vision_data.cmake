# The picture data held inside the program: the frontal-face and the
# profile-face models of the local face detector (from Debian's opencv-data)
# and the cover mark drawn over hidden faces. Each becomes a generated source
# with one byte array.
set(CLIPWREN_FACE_MODEL /usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml
    CACHE FILEPATH "The frontal-face cascade model built into the program")
set(CLIPWREN_PROFILE_MODEL /usr/share/opencv4/haarcascades/haarcascade_profileface.xml
    CACHE FILEPATH "The profile-face cascade model built into the program")
set(CLIPWREN_COVER_MARK ${CMAKE_SOURCE_DIR}/data/cover_mark.png)

add_executable(clipwren_embed_blob ${CMAKE_SOURCE_DIR}/cmake/embed_blob.cpp)

set(CLIPWREN_VISION_SOURCES)
foreach(pair "${CLIPWREN_FACE_MODEL}|face_model" "${CLIPWREN_PROFILE_MODEL}|profile_model" "${CLIPWREN_COVER_MARK}|cover_mark")
  string(REPLACE "|" ";" parts ${pair})
  list(GET parts 0 input)
  list(GET parts 1 name)
  set(output ${CMAKE_BINARY_DIR}/generated/${name}_data.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND clipwren_embed_blob ${input} ${output} clipwren::pipeline::data ${name}
    DEPENDS clipwren_embed_blob ${input}
    COMMENT "Embedding ${name}"
    VERBATIM)
  list(APPEND CLIPWREN_VISION_SOURCES ${output})
endforeach()
