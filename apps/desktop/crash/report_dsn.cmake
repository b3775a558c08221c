# quenzar_error_report_dsn_problem(<out var> <setting> <release build>)
# The error-report DSN setting is empty or an HTTPS URL whose user part is a public key of 32
# hexadecimal digits: https://<public key>@<host>[:port][/<path>]/<project id>. Reports carry
# thread stacks, so no build sends them in the clear. Empty turns error reports and the native
# crash reporter off, which only a build that is not shipped may do. Sets <out var> to "" when the
# setting is acceptable, else to what is wrong with it.
function(quenzar_error_report_dsn_problem out setting release_build)
  # CMake's expressions have no counted repetition.
  string(REPEAT "[0-9A-Fa-f]" 32 key)
  if(setting STREQUAL "")
    if(release_build)
      set(${out} "a release build needs it: without it the program sends no error reports and starts no crash reporter"
          PARENT_SCOPE)
    else()
      set(${out} "" PARENT_SCOPE)
    endif()
  elseif(NOT setting MATCHES "^https://${key}@([A-Za-z0-9._-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?(/[A-Za-z0-9_~-][A-Za-z0-9._~-]*)*/[A-Za-z0-9_-]+/?$")
    set(${out} "it is not a DSN: an HTTPS URL whose user part is a public key of 32 hexadecimal digits (https://<key>@<host>[:port]/<project id>)"
        PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
