# Packaging step, after CPack has staged (and stripped) the installation: the executables also
# lose the .comment and .note sections, which only name the compiler and take up room.
# Expects CPACK_TEMPORARY_INSTALL_DIRECTORY (set by CPack) and CPACK_TODO_STRIP.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_TODO_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
