# viravev_cython_module(<source.pyx>)
#
# Builds one Cython source (C++ mode) as an extension module named by its
# dotted import path below the project root, e.g. viravev/native/gradwalk.pyx
# becomes viravev.native.gradwalk, installed into viravev/native/. The full
# name makes relative imports, __module__ and __qualname__ resolve as they do
# for the package's pure-Python modules.
#
# The directives every module is compiled with: Python 3 semantics, functions
# that behave like Python functions (__defaults__, __qualname__ with
# <locals>, introspectable signatures) and keyword arguments everywhere.
set(VIRAVEV_CYTHON_DIRECTIVES
  -X language_level=3
  -X binding=True
  -X always_allow_keywords=True
  -X embedsignature=False)

function(viravev_cython_module source)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
  string(REGEX REPLACE "\\.pyx$" "" stem "${rel}")
  string(REPLACE "/" "." dotted "${stem}")
  string(REPLACE "/" "_" target "cy_${stem}")
  get_filename_component(leaf "${stem}" NAME)
  get_filename_component(package_dir "${rel}" DIRECTORY)

  cython_transpile("${source}"
    LANGUAGE CXX
    MODULE_NAME "${dotted}"
    CYTHON_ARGS ${VIRAVEV_CYTHON_DIRECTIVES}
    OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${stem}.cpp"
    OUTPUT_VARIABLE generated)
  python_add_library(${target} MODULE "${generated}" WITH_SOABI)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  # Generated code trips a few of our warnings; keep them out of the log.
  target_compile_options(${target} PRIVATE -fvisibility=hidden -Wno-unused-function)
  # The generated C++ is mostly calls into the interpreter and the core: -O1
  # compiles a one-line edit of a module about three times faster than -O3
  # at no measurable cost in a training step. Release wheels (VIRAVEV_LTO)
  # keep the build type's full optimisation.
  if(NOT VIRAVEV_LTO AND CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${package_dir}")
endfunction()
