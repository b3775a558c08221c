# quenzar_error_report_dsn_problem(<out var> <setting> <release build>)
# The error-report DSN setting is empty or an address the program's parser (parse_dsn,
# platform/reports/src/dsn.cpp) takes, by the same rules: https://<public key>[:<legacy secret>]@
# <host>[:<port>][/<path>]/<project id>, the key 32 hexadecimal digits, the host a name or IPv4
# address of letters, digits, '.', '-' and '_' or a bracketed IPv6 address, the port 1 to 65535.
# Reports carry thread stacks, so no build sends them in the clear. Empty turns error reports and
# the native crash reporter off, which only a build that is not shipped may do. Sets <out var> to
# "" when the setting is acceptable, else to what is wrong with it. platform/reports/tests/
# dsn_forms.txt holds the addresses both checks are held to.
function(quenzar_error_report_dsn_problem out setting release_build)
  set(form "(https://<key>@<host>[:port]/<project id>)")
  if(setting STREQUAL "")
    if(release_build)
      set(${out} "a release build needs it: without it the program sends no error reports and starts no crash reporter"
          PARENT_SCOPE)
    else()
      set(${out} "" PARENT_SCOPE)
    endif()
    return()
  endif()
  # CMake's expressions have no counted repetition.
  string(REPEAT "[0-9A-Fa-f]" 32 key)
  # The user part ends at the first '@', the host and port at the first '/' after it.
  if(NOT setting MATCHES "^https://${key}(:[A-Za-z0-9._~-]*)?@([^/]*)(/.*)?$")
    set(${out} "it is not a DSN: an HTTPS URL whose user part is a public key of 32 hexadecimal digits ${form}"
        PARENT_SCOPE)
    return()
  endif()
  set(authority "${CMAKE_MATCH_2}")
  set(path "${CMAKE_MATCH_3}")
  if(NOT authority MATCHES "^([A-Za-z0-9._-]+|\\[[0-9A-Fa-f:.][0-9A-Fa-f:.]+\\])(:([0-9]+))?$")
    set(${out} "it is not a DSN: bad host or port \"${authority}\": a host name, an IPv4 address or a bracketed IPv6 address, then :<port> of 1 to 65535 ${form}"
        PARENT_SCOPE)
    return()
  endif()
  if(CMAKE_MATCH_2)
    set(given "${CMAKE_MATCH_3}")
    # Leading zeros count for nothing; more than five digits are out of range whatever they are.
    string(REGEX REPLACE "^0+" "" port "${given}")
    string(LENGTH "${port}" digits)
    if(port STREQUAL "" OR digits GREATER 5 OR port GREATER 65535)
      set(${out} "it is not a DSN: bad port ${given}: 1 to 65535 ${form}" PARENT_SCOPE)
      return()
    endif()
  endif()
  if(NOT path MATCHES "^(/[A-Za-z0-9_~-][A-Za-z0-9._~-]*)*/[A-Za-z0-9_-]+/*$")
    set(${out} "it is not a DSN: bad path \"${path}\": it must end in the project id ${form}" PARENT_SCOPE)
    return()
  endif()
  set(${out} "" PARENT_SCOPE)
endfunction()
