# Runs at the end of `cmake --install`, after every file is in place (included from the
# top-level install script; ORVEX_INSTALL_BUILD_DIR names the build tree).
#
# 1. The prefix's folders: the engine service refuses an installed runtime below a folder
#    that another user may write (group- or world-writable, /tmp included) or that belongs
#    to neither root nor the user who runs it (for a personal install, the installing user). Say so now rather than at the service's start.
# 2. The install manifest: CMake writes install_manifest.txt into the build tree next. A
#    personal install from a tree built by root cannot write there, and that last write
#    would fail an install whose files are all in place: the manifest then goes to
#    PREFIX/share/orvex/install_manifest.txt, and ORVEX_INSTALL_MANIFEST_ELSEWHERE tells the
#    caller to end the install script there (a return() here would end only this file).

cmake_policy(VERSION 3.25)
set(_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
execute_process(COMMAND id -u OUTPUT_VARIABLE _installer OUTPUT_STRIP_TRAILING_WHITESPACE)

file(REAL_PATH "${_prefix}" _folder)
set(_unsafe "")
foreach(_level RANGE 255)
  execute_process(COMMAND stat -c "%a %u" "${_folder}" OUTPUT_VARIABLE _stat
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _stat_failed)
  if(NOT _stat_failed AND _stat MATCHES "^([0-7]+) ([0-9]+)$")
    set(_mode "${CMAKE_MATCH_1}")
    set(_owner "${CMAKE_MATCH_2}")
    # The last two octal digits are the group's and the others' bits; 2 is write.
    string(REGEX MATCH "([0-7])([0-7])$" _bits "${_mode}")
    math(EXPR _group_write "${CMAKE_MATCH_1} & 2")
    math(EXPR _other_write "${CMAKE_MATCH_2} & 2")
    string(LENGTH "${_mode}" _digits)
    if(_digits LESS 4)
      math(EXPR _pad_length "4 - ${_digits}")
      string(REPEAT "0" ${_pad_length} _pad)
      set(_mode "${_pad}${_mode}")
    endif()
    if(_group_write OR _other_write)
      list(APPEND _unsafe "${_folder} is writable by its group or others (mode ${_mode})")
    elseif(NOT _installer STREQUAL "0" AND NOT _owner STREQUAL "0" AND NOT _owner STREQUAL _installer)
      # (root may install for another user, into that user's folders)
      list(APPEND _unsafe "${_folder} is owned by user id ${_owner}, neither root nor the installing user ${_installer}")
    endif()
  endif()
  get_filename_component(_parent "${_folder}" DIRECTORY)
  if(_parent STREQUAL _folder OR _parent STREQUAL "")
    break()
  endif()
  set(_folder "${_parent}")
endforeach()
if(_unsafe)
  list(JOIN _unsafe "\n  " _reasons)
  message(WARNING "The engine service will refuse to start from ${_prefix}: every folder above "
                  "it must be writable only by its owner, root or the user who runs the service, "
                  "but\n  ${_reasons}\n"
                  "Install into a prefix below folders that only root or you may write, such as "
                  "/opt/orvex or ~/.local/opt/orvex.")
endif()

set(_manifest_name "install_manifest.txt")
if(CMAKE_INSTALL_COMPONENT)
  set(_manifest_name "install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
endif()
# Whether CMake's own write of the manifest into the build tree would succeed.
set(_build_manifest "${ORVEX_INSTALL_BUILD_DIR}/${_manifest_name}")
if(EXISTS "${_build_manifest}")
  execute_process(COMMAND test -w "${_build_manifest}" RESULT_VARIABLE _unwritable)
else()
  execute_process(COMMAND test -w "${ORVEX_INSTALL_BUILD_DIR}" RESULT_VARIABLE _unwritable)
endif()
set(ORVEX_INSTALL_MANIFEST_ELSEWHERE FALSE)
if(_unwritable)
  set(_manifest "${_prefix}/share/orvex/${_manifest_name}")
  string(REPLACE ";" "\n" _content "${CMAKE_INSTALL_MANIFEST_FILES}")
  file(WRITE "${_manifest}" "${_content}\n")
  message(STATUS "The build tree ${ORVEX_INSTALL_BUILD_DIR} is not yours to write: the list of installed "
                 "files is ${_manifest}")
  set(ORVEX_INSTALL_MANIFEST_ELSEWHERE TRUE)
endif()
