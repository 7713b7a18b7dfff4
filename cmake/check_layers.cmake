# Fails when a backend module lies in no layer's folder, when two layers hold modules of one
# name, or when a module includes a module of a later layer. A module's layer is the folder it
# lies in (backend/<layer>/), so the list of layers cannot drift from the tree.
# Included by backend/CMakeLists.txt at configure time, and run by ctest on small fixture trees:
#   cmake -DVOSKETRA_LAYERS_FILE=<layers.cmake> -DVOSKETRA_BACKEND_DIR=<dir of layer folders> -P check_layers.cmake
cmake_policy(VERSION 3.25)
if(NOT VOSKETRA_LAYERS_FILE OR NOT VOSKETRA_BACKEND_DIR)
  message(FATAL_ERROR "check_layers: set VOSKETRA_LAYERS_FILE and VOSKETRA_BACKEND_DIR")
endif()
include("${VOSKETRA_LAYERS_FILE}")

set(_layer_index 0)
foreach(_layer IN LISTS VOSKETRA_LAYERS)
  set(_index_of_layer_${_layer} ${_layer_index})
  math(EXPR _layer_index "${_layer_index} + 1")
endforeach()

list(JOIN VOSKETRA_LAYERS ", " _layer_names)
set(_problems "")
file(GLOB _module_files RELATIVE "${VOSKETRA_BACKEND_DIR}"
     "${VOSKETRA_BACKEND_DIR}/*/*.cpp" "${VOSKETRA_BACKEND_DIR}/*/*.hpp")
list(SORT _module_files)
foreach(_file IN LISTS _module_files)
  get_filename_component(_folder "${_file}" DIRECTORY)
  get_filename_component(_stem "${_file}" NAME_WLE)
  if(_folder IN_LIST VOSKETRA_BACKEND_OTHER_FOLDERS)
    continue()
  endif()
  if(NOT DEFINED _index_of_layer_${_folder})
    list(APPEND _problems
         "backend/${_file} lies in no layer's folder: move it into one of ${_layer_names}")
    continue()
  endif()
  if(DEFINED _layer_of_module_${_stem} AND NOT _layer_of_module_${_stem} STREQUAL _folder)
    list(APPEND _problems
         "module ${_stem} lies in two layers: ${_layer_of_module_${_stem}} and ${_folder}")
  endif()
  set(_layer_of_module_${_stem} "${_folder}")
  file(STRINGS "${VOSKETRA_BACKEND_DIR}/${_file}" _includes
       REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/[A-Za-z0-9_]+\\.hpp\"")
  foreach(_line IN LISTS _includes)
    string(REGEX REPLACE ".*\"([a-z_]+)/([A-Za-z0-9_]+)\\.hpp\".*" "\\1;\\2" _target "${_line}")
    list(GET _target 0 _target_layer)
    list(GET _target 1 _target_stem)
    if(NOT DEFINED _index_of_layer_${_target_layer})
      continue()  # the platform layer's headers, or a third-party library
    endif()
    if(_index_of_layer_${_target_layer} GREATER _index_of_layer_${_folder})
      list(APPEND _problems
           "backend/${_file} (layer ${_folder}) includes ${_target_layer}/${_target_stem}.hpp of the later layer ${_target_layer}")
    endif()
  endforeach()
endforeach()

if(_problems)
  list(JOIN _problems "\n  " _text)
  message(FATAL_ERROR "The backend's layers are broken:\n  ${_text}")
endif()
