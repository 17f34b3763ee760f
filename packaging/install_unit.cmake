# Install-time step: installs the systemd unit with its program paths pointing into the bindir
# of this installation (the unit in the source tree names /usr/bin, where the package puts them).
# Expects TODO_UNIT_SOURCE, TODO_UNIT_STAGING and TODO_BINDIR (relative to the prefix, or absolute).
if(IS_ABSOLUTE "${TODO_BINDIR}")
  set(bindir "${TODO_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${TODO_BINDIR}")
endif()
file(READ "${TODO_UNIT_SOURCE}" unit)
string(REPLACE "/usr/bin/" "${bindir}/" unit "${unit}")
get_filename_component(name "${TODO_UNIT_SOURCE}" NAME)
file(WRITE "${TODO_UNIT_STAGING}/${name}" "${unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${TODO_UNIT_STAGING}/${name}")
