# Building `studio` alone (the README's run command) must build and place beside it every program
# it starts or names: without quenlo-say every agent connection fails, without the PDF helpers
# every PDF is recognised page by page. Checks the build graph (a command of the program's build
# writes each file beside it) and the build folder (each is there and is a program).
#   cmake -DNINJA=... -DBUILD_DIR=... -DSTUDIO=<studio file> -DHELPERS=<names;...> -P this

# Every command that building `studio` runs, its dependencies' included: one of them must write
# each helper's file beside the program (a copy to it, or a link with it as output).
execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t commands studio
  OUTPUT_VARIABLE commands ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ninja -t commands studio failed: ${errors}")
endif()
get_filename_component(studio_dir ${STUDIO} DIRECTORY)
set(missing)
foreach(name IN LISTS HELPERS)
  set(beside ${studio_dir}/${name})
  file(RELATIVE_PATH relative ${BUILD_DIR} ${beside})
  string(FIND "${commands}" " ${beside}\n" copied)
  string(FIND "${commands}" " -o ${relative} " linked)
  if(copied EQUAL -1 AND linked EQUAL -1)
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
