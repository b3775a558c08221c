# Runs the configure-time key check on a table of settings (cmake -P).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../minisign_key.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../../../tests/rigs/problem_cases.cmake")

# A public key made by minisign -G for this table (public keys are no secret).
set(file_b64 "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDg1NUU5OENERjdERkNGOApSV1Q0L0gzZmpPbFZTTWxqdnBQU2lxNmQxYlErMks3SXAwdjE3clJTSGx4NlE4elpENHBWQVJHMwo=")
set(cases
  "as minisign writes it|${file_b64}|ok"
  "with CRLF line ends|dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDg1NUU5OENERjdERkNGOA0KUldUNC9IM2ZqT2xWU01sanZwUFNpcTZkMWJRKzJLN0lwMHYxN3JSU0hseDZROHpaRDRwVkFSRzMNCg==|ok"
  "without the last line end|dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDg1NUU5OENERjdERkNGOApSV1Q0L0gzZmpPbFZTTWxqdnBQU2lxNmQxYlErMks3SXAwdjE3clJTSGx4NlE4elpENHBWQVJHMw==|ok"
  "the bare key line|RWT4/H3fjOlVSMljvpPSiq6d1bQ+2K7Ip0v17rRSHlx6Q8zZD4pVARG3|does not decode to the text"
  "Base64 of plain text|bm8ga2V5IGhlcmU=|does not decode to a Minisign public-key file"
  "a key line without its comment|UldUNC9IM2ZqT2xWU01sanZwUFNpcTZkMWJRKzJLN0lwMHYxN3JSU0hseDZROHpaRDRwVkFSRzMK|does not decode to a Minisign public-key file"
  "a third line|dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDg1NUU5OENERjdERkNGOApSV1Q0L0gzZmpPbFZTTWxqdnBQU2lxNmQxYlErMks3SXAwdjE3clJTSGx4NlE4elpENHBWQVJHMwpleHRyYQo=|does not decode to a Minisign public-key file"
  "a key one byte short|dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDg1NUU5OENERjdERkNGOApSV1Q0L0gzZmpPbFZTTWxqdnBQU2lxNmQxYlErMks3SXAwdjE3clJTSGx4NlE4elpENHBWQVJFPQo=|42-byte"
  "an ED key|dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDg1NUU5OENERjdERkNGOApSVVQ0L0gzZmpPbFZTTWxqdnBQU2lxNmQxYlErMks3SXAwdjE3clJTSGx4NlE4elpENHBWQVJHMwo=|not an Ed25519"
  "not Base64|%%%%|not Base64"
  "one character cut|dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDg1NUU5OENERjdERkNGOApSV1Q0L0gzZmpPbFZTTWxqdnBQU2lxNmQxYlErMks3SXAwdjE3clJTSGx4NlE4elpENHBWQVJHMwo|not Base64"
  "empty||not Base64")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 setting)
  list(GET fields 2 expected)
  quenzar_minisign_key_problem(problem "${setting}")
  quenzar_expect_problem("${name}" "${problem}" "${expected}")
endforeach()
quenzar_cases_passed("key check")
