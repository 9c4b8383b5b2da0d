# ccache with the checkout as base directory: CI clones into a new folder every run, and
# without CCACHE_BASEDIR the absolute paths would make every run a cold cache.
find_program(MERIDIAN_CCACHE ccache)
if(MERIDIAN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_ccache_env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${_ccache_env} ${MERIDIAN_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${_ccache_env} ${MERIDIAN_CCACHE})
endif()
