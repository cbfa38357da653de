# Diagnostics name the source file by its path in the tree without extension
# ("vn-core/vn_json"). Each source of a target gets that name as VN_SOURCE so
# the syserr macros can print it. The tree is the parent of this file's
# directory, also in projects of their own that build our folders (fuzz/).
function(vn_name_sources target)
  cmake_path(GET CMAKE_CURRENT_FUNCTION_LIST_DIR PARENT_PATH root)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${root} OUTPUT_VARIABLE rel)
    cmake_path(REMOVE_EXTENSION rel LAST_ONLY)
    set_property(SOURCE ${src} TARGET_DIRECTORY ${target}
                 APPEND PROPERTY COMPILE_DEFINITIONS "VN_SOURCE=\"${rel}\"")
  endforeach()
endfunction()
