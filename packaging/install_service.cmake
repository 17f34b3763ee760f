# Install-time step: the systemd unit and the deployer's layout, placed for the prefix of this
# installation (the prefix is known only now: cmake --install --prefix, or /usr for the package).
#   - The unit in the source tree names the package's paths (/usr/bin, /usr/share/doc,
#     /etc/todo-server); they are rewritten to this installation's bindir, docdir and etc.
#   - The example layout becomes ETC/todo-server/layout.html, unless a layout is there already:
#     an installation never overwrites the deployer's layout.
# Expects TODO_UNIT_SOURCE, TODO_LAYOUT_SOURCE, TODO_STAGING, and TODO_BINDIR, TODO_DOCDIR and
# TODO_SYSCONFDIR (each relative to the prefix, or absolute).
function(todo_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

todo_full_path(bindir "${TODO_BINDIR}")
todo_full_path(docdir "${TODO_DOCDIR}")
# Configuration of a system-wide installation lives in /etc, as for the operating system's own
# packages; under any other prefix, in the prefix's etc.
if(NOT IS_ABSOLUTE "${TODO_SYSCONFDIR}" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(etcdir "/etc/todo-server")
else()
  todo_full_path(etcdir "${TODO_SYSCONFDIR}")
  set(etcdir "${etcdir}/todo-server")
endif()

file(READ "${TODO_UNIT_SOURCE}" unit)
string(REPLACE "/usr/bin/" "${bindir}/" unit "${unit}")
string(REPLACE "/usr/share/doc/todo-server/" "${docdir}/" unit "${unit}")
string(REPLACE "/etc/todo-server" "${etcdir}" unit "${unit}")
get_filename_component(name "${TODO_UNIT_SOURCE}" NAME)
file(WRITE "${TODO_STAGING}/${name}" "${unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${TODO_STAGING}/${name}")

if(EXISTS "$ENV{DESTDIR}${etcdir}/layout.html" OR IS_SYMLINK "$ENV{DESTDIR}${etcdir}/layout.html")
  message(STATUS "Keeping: $ENV{DESTDIR}${etcdir}/layout.html")
else()
  file(INSTALL DESTINATION "${etcdir}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       RENAME layout.html FILES "${TODO_LAYOUT_SOURCE}")
endif()
