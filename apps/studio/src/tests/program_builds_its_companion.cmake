# Building `studio` alone (the README's run command) must build `quenlo-say` beside it, or every
# agent connection fails. Checks the build graph: the companion is among the program's inputs.
#   cmake -DNINJA=... -DBUILD_DIR=... -DSTUDIO=<studio file> -DSAY=<quenlo-say file> -P this
execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t inputs studio
  OUTPUT_VARIABLE inputs ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ninja -t inputs studio failed: ${errors}")
endif()
file(RELATIVE_PATH say ${BUILD_DIR} ${SAY})
string(REPLACE "\n" ";" lines "${inputs}")
list(FIND lines "${say}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "building studio does not build ${say}")
endif()
get_filename_component(studio_dir ${STUDIO} DIRECTORY)
get_filename_component(say_dir ${SAY} DIRECTORY)
if(NOT studio_dir STREQUAL say_dir)
  message(FATAL_ERROR "quenlo-say is built in ${say_dir}, not beside studio in ${studio_dir}")
endif()
