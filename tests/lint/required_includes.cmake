# Checks that the build names every file of the project it reads as required: an optional
# include (`include(... OPTIONAL)`, `#if __has_include("...")` of a project header) turns a
# renamed or moved file into sources, tests or settings that silently drop out of the build.
# Run as `cmake -DROOT=<source root> -P required_includes.cmake`; prints each offence and fails.
# Errors: none beyond the offences. Threading: one process.
if(NOT ROOT)
  message(FATAL_ERROR "set ROOT to the source root")
endif()

set(_dirs apps cmake fuzz native platform tests)
set(_cmake_files "${ROOT}/CMakeLists.txt")
set(_source_files "")
foreach(_dir IN LISTS _dirs)
  file(GLOB_RECURSE _found LIST_DIRECTORIES false "${ROOT}/${_dir}/CMakeLists.txt" "${ROOT}/${_dir}/*.cmake")
  list(APPEND _cmake_files ${_found})
  file(GLOB_RECURSE _found LIST_DIRECTORIES false "${ROOT}/${_dir}/*.cpp" "${ROOT}/${_dir}/*.hpp"
       "${ROOT}/${_dir}/*.h" "${ROOT}/${_dir}/*.c")
  list(APPEND _source_files ${_found})
endforeach()

set(_offences 0)
foreach(_file IN LISTS _cmake_files)
  file(STRINGS "${_file}" _lines REGEX "^[ \t]*include[ \t]*\\([^)#]*[ \t]OPTIONAL[ \t)]")
  foreach(_line IN LISTS _lines)
    file(RELATIVE_PATH _rel "${ROOT}" "${_file}")
    message("${_rel}: optional include: ${_line}")
    math(EXPR _offences "${_offences} + 1")
  endforeach()
endforeach()
foreach(_file IN LISTS _source_files)
  file(STRINGS "${_file}" _lines REGEX "__has_include[ \t]*\\([ \t]*\"(apps|fuzz|native|platform|tests)/")
  foreach(_line IN LISTS _lines)
    file(RELATIVE_PATH _rel "${ROOT}" "${_file}")
    message("${_rel}: optional include: ${_line}")
    math(EXPR _offences "${_offences} + 1")
  endforeach()
endforeach()

if(_offences GREATER 0)
  message(FATAL_ERROR "${_offences} optional include(s) of the project's own files: a renamed file must fail the build")
endif()
list(LENGTH _cmake_files _n_cmake)
list(LENGTH _source_files _n_sources)
message("no optional includes in ${_n_cmake} build files and ${_n_sources} sources")
