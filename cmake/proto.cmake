# Protobuf schemas live in parlo/proto/<schema>/*.proto and are compiled at build time.
# protoc runs with parlo/proto as its root, so a schema's file name in its descriptor is
# "<schema>/<File>.proto" and imports name other schemas the same way. Generated headers
# are included as "<schema>/<File>.pb.h".
find_package(Protobuf REQUIRED)
set(MERIDIAN_PROTO_ROOT ${PROJECT_SOURCE_DIR}/parlo/proto)
set(MERIDIAN_PROTO_OUT ${PROJECT_BINARY_DIR}/gen/proto)

# meridian_proto_library(<name> PROTOS <files relative to parlo/proto> [DEPS <proto libraries>]
#                        [LINK <other targets>])
#
# One library per schema folder: the generated code of PROTOS plus every hand-written
# *.cpp of the calling folder (codecs, helpers); the folder's *_test.cpp files form the test
# binary <name>_test. DEPS are the proto libraries whose schemas these import.
function(meridian_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS;LINK" ${ARGN})
  set(_gen)
  # The schema files of the imported libraries, found by folder name so that a schema may be
  # configured before the schemas it imports (folders are added in alphabetical order).
  set(_dep_protos)
  foreach(d IN LISTS ARG_DEPS)
    string(REGEX REPLACE "^parlo_proto_" "" _dep_dir ${d})
    file(GLOB _p CONFIGURE_DEPENDS ${MERIDIAN_PROTO_ROOT}/${_dep_dir}/*.proto)
    list(APPEND _dep_protos ${_p})
  endforeach()
  foreach(p IN LISTS ARG_PROTOS)
    get_filename_component(_dir ${p} DIRECTORY)
    get_filename_component(_we ${p} NAME_WE)
    set(_cc ${MERIDIAN_PROTO_OUT}/${_dir}/${_we}.pb.cc)
    set(_h ${MERIDIAN_PROTO_OUT}/${_dir}/${_we}.pb.h)
    add_custom_command(
      OUTPUT ${_cc} ${_h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${MERIDIAN_PROTO_OUT}
      COMMAND protobuf::protoc --proto_path=${MERIDIAN_PROTO_ROOT} --cpp_out=${MERIDIAN_PROTO_OUT}
              ${MERIDIAN_PROTO_ROOT}/${p}
      DEPENDS ${MERIDIAN_PROTO_ROOT}/${p} ${_dep_protos} protobuf::protoc
      COMMENT "protoc ${p}"
      VERBATIM)
    list(APPEND _gen ${_cc})
  endforeach()

  meridian_folder_sources(_hand _tests _fuzz)

  # Generated code is compiled without our warning flags: it is not ours to fix.
  add_library(${name}_gen STATIC ${_gen})
  target_include_directories(${name}_gen PUBLIC ${MERIDIAN_PROTO_OUT})
  target_link_libraries(${name}_gen PUBLIC protobuf::libprotobuf ${ARG_DEPS})

  if(_hand)
    add_library(${name} STATIC ${_hand})
    target_link_libraries(${name} PUBLIC meridian_flags ${name}_gen ${ARG_LINK})
    meridian_unity_library(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${name}_gen ${ARG_LINK})
  endif()
  meridian_test_programs(${name} "${_tests}" "${_fuzz}")
endfunction()
