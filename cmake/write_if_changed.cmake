# Writes a generated file only when its text changes, so an unchanged tree
# rebuilds nothing.
function(clipwren_write_if_changed path content)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${path} "${content}")
  endif()
endfunction()
