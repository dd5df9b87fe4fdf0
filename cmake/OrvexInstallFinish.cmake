# orvex_finish_install(): the last install rule of a tree (call it after every
# add_subdirectory). It runs cmake/install/finish_install.cmake once every file is in
# place, and ends the install script before CMake's own write of install_manifest.txt
# into the build tree when that script put the manifest into the prefix instead.
include_guard(GLOBAL)

set(_orvex_finish_install_script ${CMAKE_CURRENT_LIST_DIR}/install/finish_install.cmake)

function(orvex_finish_install)
  install(CODE "
    set(ORVEX_INSTALL_BUILD_DIR \"${CMAKE_BINARY_DIR}\")
    include(\"${_orvex_finish_install_script}\")
    if(ORVEX_INSTALL_MANIFEST_ELSEWHERE)
      return()
    endif()")
endfunction()
