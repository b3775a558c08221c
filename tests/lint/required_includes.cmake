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

# Prints each line of the files that matches the regular expression as an optional include, and
# counts it in _offences.
function(_report_optional_includes files regex)
  foreach(_file IN LISTS files)
    file(STRINGS "${_file}" _lines REGEX "${regex}")
    foreach(_line IN LISTS _lines)
      file(RELATIVE_PATH _rel "${ROOT}" "${_file}")
      message("${_rel}: optional include: ${_line}")
      math(EXPR _offences "${_offences} + 1")
    endforeach()
  endforeach()
  set(_offences ${_offences} PARENT_SCOPE)
endfunction()

set(_offences 0)
_report_optional_includes("${_cmake_files}" "^[ \t]*include[ \t]*\\([^)#]*[ \t]OPTIONAL[ \t)]")
_report_optional_includes("${_source_files}" "__has_include[ \t]*\\([ \t]*\"(apps|fuzz|native|platform|tests)/")

if(_offences GREATER 0)
  message(FATAL_ERROR "${_offences} optional include(s) of the project's own files: a renamed file must fail the build")
endif()
list(LENGTH _cmake_files _n_cmake)
list(LENGTH _source_files _n_sources)
message("no optional includes in ${_n_cmake} build files and ${_n_sources} sources")
