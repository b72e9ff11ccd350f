# Included by CTest before it runs anything: one test per GoogleTest case,
# named after the case, that reports the verdict of the shard that ran it
# (gtest_case.sh). The cases are listed by the test program itself, again
# only when it is newer than the lists. Set by the including file:
#   exe, wine_run   the test program and the runner of Windows programs
#   shards          NAME|FILTER|LABELS items, as gtest_shard.sh runs them; a
#                   case gets the labels of its shard (quick)
#   results_dir     where each shard's results are (results_dir/NAME)
#   lists_dir       where the lists are kept
#   case_script     gtest_case.sh
#   test_prefix     put before each case's name (x64.)
#   yield           put before each case's command, as before the other tests'

# A shard's labels may be empty: its list keeps the empty item.
cmake_policy(PUSH)
cmake_policy(SET CMP0007 NEW)

# list_cases OUT [FILTER]: the cases the filter selects, in GoogleTest's order.
function(list_cases out)
  set(filter)
  if(ARGC GREATER 1)
    set(filter "--gtest_filter=${ARGV1}")
  endif()
  execute_process(COMMAND "${wine_run}" "${exe}" --gtest_list_tests ${filter}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE listing RESULT_VARIABLE status TIMEOUT 300)
  if(NOT status EQUAL 0)
    message(WARNING "${exe} --gtest_list_tests ${filter} failed (${status}):\n${listing}")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\r" "" listing "${listing}")
  string(REPLACE "\n" ";" listing "${listing}")
  set(cases)
  set(suite)
  foreach(line IN LISTS listing)
    if(line MATCHES "^([^ ].*\\.)( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)" AND suite)
      list(APPEND cases "${suite}${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${cases}" PARENT_SCOPE)
endfunction()

# Listed again too when the shards are others.
set(_lists "${lists_dir}/cases.cmake")
set(_listed_shards)
if(EXISTS "${_lists}")
  include("${_lists}")
endif()
if(EXISTS "${exe}" AND (NOT EXISTS "${_lists}" OR "${exe}" IS_NEWER_THAN "${_lists}"
                        OR NOT _listed_shards STREQUAL shards))
  file(REMOVE "${_lists}")
  list_cases(_all)
  set(_content "set(_listed_shards [==[${shards}]==])\nset(_all [==[${_all}]==])\n")
  foreach(_shard IN LISTS shards)
    string(REPLACE "|" ";" _shard "${_shard}")
    list(GET _shard 0 _name)
    list(GET _shard 1 _filter)
    list_cases(_in "${_filter}")
    string(APPEND _content "set(_in_${_name} [==[${_in}]==])\n")
  endforeach()
  # Only a complete set is kept: a failed listing is tried again next time.
  if(_all)
    file(WRITE "${_lists}" "${_content}")
  endif()
endif()

if(EXISTS "${_lists}")
  include("${_lists}")
  foreach(_case IN LISTS _all)
    # The shards that run it: one, or gtest_case.sh says what is wrong.
    set(_results)
    set(_fixtures)
    set(_labels)
    foreach(_shard IN LISTS shards)
      string(REGEX REPLACE "\\|.*" "" _name "${_shard}")
      string(REGEX REPLACE ".*\\|" "" _shard_labels "${_shard}")
      list(FIND _in_${_name} "${_case}" _at)
      if(NOT _at EQUAL -1)
        list(APPEND _results "${results_dir}/${_name}")
        list(APPEND _fixtures "gtest-${_name}")
        list(APPEND _labels ${_shard_labels})
      endif()
    endforeach()
    add_test("${test_prefix}${_case}" ${yield} sh "${case_script}" "${_case}" ${_results})
    set_tests_properties("${test_prefix}${_case}" PROPERTIES
                         FIXTURES_REQUIRED "${_fixtures}" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    if(_labels)
      set_tests_properties("${test_prefix}${_case}" PROPERTIES LABELS "${_labels}")
    endif()
  endforeach()
endif()
cmake_policy(POP)
