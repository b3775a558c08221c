# ONNX Runtime as the program links, runs and installs it, and the voice-activity model beside it.
#
# The package ships the library under its plain name, while programs ask the loader for its
# SONAME (libonnxruntime.so.1). The build tree gets a link by that name in build/lib/quenzar,
# which CMake's own build run path then names (development runs and tests load it from there);
# an installation gets the real file and the same link in lib/quenzar, and the program's install
# run path. Neither run path is a link option, so neither leaks into the other.
set(_ort_file "${QUENZAR_ORT_DIR}/Linux/x64/libonnxruntime.so")
set(_ort_soname "libonnxruntime.so.1")
set(_ort_build_dir "${CMAKE_BINARY_DIR}/${QUENZAR_INSTALL_LIBDIR}")
file(MAKE_DIRECTORY "${_ort_build_dir}")
file(CREATE_LINK "${_ort_file}" "${_ort_build_dir}/${_ort_soname}" SYMBOLIC)

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_ort_build_dir}/${_ort_soname}"
  IMPORTED_SONAME "${_ort_soname}"
  INTERFACE_INCLUDE_DIRECTORIES
    "${QUENZAR_ORT_DIR}/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers")

# The installed link points at its neighbour, so it stays right wherever the prefix goes.
set(_ort_install_link "${CMAKE_BINARY_DIR}/install-links/${_ort_soname}")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install-links")
file(CREATE_LINK "libonnxruntime.so" "${_ort_install_link}" SYMBOLIC)
install(FILES "${_ort_file}" "${_ort_install_link}" DESTINATION "${QUENZAR_INSTALL_LIBDIR}" COMPONENT program)
install(FILES "${QUENZAR_VAD_MODEL}" DESTINATION "${QUENZAR_INSTALL_DATADIR}" RENAME silero_vad_v5.onnx
        COMPONENT program)
