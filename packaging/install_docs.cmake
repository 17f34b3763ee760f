# Install-time step: the README and the guides into the documentation folder, which holds
#   README.md, the guides of docs/ and what they show (*.svg, screenshots/), and examples/.
# The source tree keeps the guides in docs/ and the layouts in examples/ beside it; installed,
# the guides sit beside the README with examples/ under them, so the relative links are moved
# to match: "docs/X" from the README and "../X" from a guide both become "X".
# Expects TODO_SOURCE_DIR, TODO_STAGING and TODO_DOCDIR (relative to the prefix, or absolute).
if(IS_ABSOLUTE "${TODO_DOCDIR}")
  set(docdir "${TODO_DOCDIR}")
else()
  set(docdir "${CMAKE_INSTALL_PREFIX}/${TODO_DOCDIR}")
endif()

function(todo_install_markdown source from)
  file(READ "${source}" text)
  string(REPLACE "](${from}" "](" text "${text}")
  get_filename_component(name "${source}" NAME)
  file(WRITE "${TODO_STAGING}/${name}" "${text}")
  file(INSTALL DESTINATION "${docdir}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${TODO_STAGING}/${name}")
endfunction()

todo_install_markdown("${TODO_SOURCE_DIR}/README.md" "docs/")
file(GLOB guides "${TODO_SOURCE_DIR}/docs/*.md")
foreach(guide IN LISTS guides)
  todo_install_markdown("${guide}" "../")
endforeach()

file(GLOB pictures "${TODO_SOURCE_DIR}/docs/*.svg")
file(INSTALL DESTINATION "${docdir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${pictures})
foreach(folder screenshots)
  if(IS_DIRECTORY "${TODO_SOURCE_DIR}/docs/${folder}")
    file(INSTALL DESTINATION "${docdir}" TYPE DIRECTORY
         DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES "${TODO_SOURCE_DIR}/docs/${folder}")
  endif()
endforeach()
file(GLOB layouts "${TODO_SOURCE_DIR}/examples/*.html")
file(INSTALL DESTINATION "${docdir}/examples" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${layouts})
