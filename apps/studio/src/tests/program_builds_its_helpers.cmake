# Building `studio` alone (the README's run command) must build and place beside it every program
# it starts or names: without quenlo-say every agent connection fails, without the PDF helpers
# every PDF is recognised page by page. Checks the build graph (each file beside the program is
# among the program's inputs) and the build folder (each is there and can be run).
#   cmake -DNINJA=... -DBUILD_DIR=... -DSTUDIO=<studio file> -DHELPERS=<names;...> -P this
execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t inputs studio
  OUTPUT_VARIABLE inputs ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ninja -t inputs studio failed: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${inputs}")
get_filename_component(studio_dir ${STUDIO} DIRECTORY)
set(missing)
foreach(name IN LISTS HELPERS)
  set(beside ${studio_dir}/${name})
  file(RELATIVE_PATH relative ${BUILD_DIR} ${beside})
  list(FIND lines "${relative}" at)
  if(at EQUAL -1)
    list(APPEND missing "building studio does not place ${relative} beside it")
  endif()
  if(NOT EXISTS ${beside} OR IS_DIRECTORY ${beside})
    list(APPEND missing "${beside} is missing")
  else()
    file(READ ${beside} head LIMIT 4 HEX)
    if(NOT head STREQUAL "7f454c46")
      list(APPEND missing "${beside} is not a program")
    endif()
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n" text)
  message(FATAL_ERROR "${text}")
endif()
