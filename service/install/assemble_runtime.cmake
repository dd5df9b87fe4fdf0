# Completes an installed runtime tree at ORVEX_RUNTIME_ROOT (run by `cmake --install`):
# assembles NativeArmSysroot's user space from ORVEX_ARMHF_USERSPACE (links resolved),
# adds the licence texts of what it ships, sets every mode, then writes the sysroot
# manifest NativeArmSysroot/orvex-runtime/files.sha256 and the runtime manifest
# runtime.json that list every directory and file with its SHA-256.
include("${CMAKE_CURRENT_LIST_DIR}/realtime_clients.cmake")
orvex_check_realtime_clients("${ORVEX_MAXIMUM_REALTIME_CLIENTS}")
set(root "${ORVEX_RUNTIME_ROOT}")
set(sysroot "${root}/NativeArmSysroot")
if(NOT EXISTS "${sysroot}/work/fxguest" OR NOT EXISTS "${root}/bin/orvex-native-arm-worker")
  message(FATAL_ERROR "The runtime tree ${root} lacks fxguest or the ARM worker: build the cross trees first")
endif()

# The guest's user space: the dynamic linker and the libraries fxguest and the effects use.
# Reading through the package's links leaves plain files.
file(MAKE_DIRECTORY "${sysroot}/lib" "${sysroot}/usr" "${sysroot}/orvex-runtime")
foreach(lib ld-linux-armhf.so.3 libc.so.6 libm.so.6 libgcc_s.so.1 libstdc++.so.6)
  file(REAL_PATH "${ORVEX_ARMHF_USERSPACE}/${lib}" resolved)
  if(NOT EXISTS "${resolved}")
    message(FATAL_ERROR "${ORVEX_ARMHF_USERSPACE}/${lib} is missing (libc6-armhf-cross, libstdc++6-armhf-cross)")
  endif()
  file(REMOVE "${sysroot}/lib/${lib}")
  configure_file("${resolved}" "${sysroot}/lib/${lib}" COPYONLY)
endforeach()

# Licence texts of the shipped armhf libraries (names within the installed path rules).
file(MAKE_DIRECTORY "${root}/licenses")
foreach(pair "libc6-armhf-cross:glibc-armhf.txt" "libstdc++6-armhf-cross:libstdcxx-armhf.txt"
             "libgcc-s1-armhf-cross:libgcc-armhf.txt")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 package)
  list(GET pair 1 name)
  if(EXISTS "/usr/share/doc/${package}/copyright")
    configure_file("/usr/share/doc/${package}/copyright" "${root}/licenses/${name}" COPYONLY)
  endif()
endforeach()
file(WRITE "${root}/licenses/README.txt"
     "Orvex Audio engine runtime ${ORVEX_RUNTIME_VERSION}. The files beside this one are the licences of the\n"
     "32-bit ARM Linux libraries in NativeArmSysroot/lib.\n")

# Modes: nothing writable by group or others; programs executable, the rest plain.
file(GLOB_RECURSE all_files LIST_DIRECTORIES true "${root}/*")
foreach(entry IN LISTS all_files)
  if(IS_SYMLINK "${entry}")
    message(FATAL_ERROR "${entry} is a symbolic link; the installed runtime holds none")
  endif()
  if(IS_DIRECTORY "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
  elseif(entry MATCHES "/bin/[^/]+$" OR entry MATCHES "/NativeArmSysroot/work/fxguest$")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
file(CHMOD "${root}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                 WORLD_READ WORLD_EXECUTE)

# The sysroot manifest: every directory and file below the sysroot but itself, in byte order.
file(REMOVE "${sysroot}/orvex-runtime/files.sha256")
file(GLOB_RECURSE sysroot_entries LIST_DIRECTORIES true RELATIVE "${sysroot}" "${sysroot}/*")
list(SORT sysroot_entries COMPARE STRING)
set(manifest "orvex-runtime-manifest-v2\n")
foreach(entry IN LISTS sysroot_entries)
  if(IS_DIRECTORY "${sysroot}/${entry}")
    string(APPEND manifest "directory\t-\t${entry}\n")
  else()
    file(SHA256 "${sysroot}/${entry}" digest)
    string(APPEND manifest "file\t${digest}\t${entry}\n")
  endif()
endforeach()
file(WRITE "${sysroot}/orvex-runtime/files.sha256" "${manifest}")
file(CHMOD "${sysroot}/orvex-runtime/files.sha256" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# runtime.json: schema 2 (the native ARM runtime) with the native model worker.
file(REMOVE "${root}/runtime.json")
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT files COMPARE STRING)
set(entries "")
foreach(path IN LISTS files)
  file(SHA256 "${root}/${path}" digest)
  file(SIZE "${root}/${path}" bytes)
  if(path STREQUAL "bin/orvex-native-arm-worker")
    set(helper_digest "${digest}")
  elseif(path STREQUAL "NativeArmSysroot/orvex-runtime/files.sha256")
    set(sysroot_digest "${digest}")
  endif()
  if(entries)
    string(APPEND entries ",\n")
  endif()
  string(APPEND entries "    {\"path\": \"${path}\", \"sha256\": \"${digest}\", \"bytes\": ${bytes}}")
endforeach()
set(optional "")
if(ORVEX_WORKER_CREATE_TIMEOUT_MS AND NOT ORVEX_WORKER_CREATE_TIMEOUT_MS STREQUAL "0")
  set(optional "  \"workerCreateTimeoutMs\": ${ORVEX_WORKER_CREATE_TIMEOUT_MS},\n")
endif()
file(WRITE "${root}/runtime.json"
  "{\n"
  "  \"schemaVersion\": 2,\n"
  "  \"product\": \"Orvex Audio Desktop\",\n"
  "  \"version\": \"${ORVEX_RUNTIME_VERSION}\",\n"
  "  \"architecture\": \"arm64\",\n"
  "  \"service\": \"bin/orvex-plugin-service-boundary\",\n"
  "  \"nativeArmHelper\": \"bin/orvex-native-arm-worker\",\n"
  "  \"nativeArmHelperSha256\": \"${helper_digest}\",\n"
  "  \"nativeArmSysroot\": \"NativeArmSysroot\",\n"
  "  \"nativeArmSysrootManifestSha256\": \"${sysroot_digest}\",\n"
  "  \"nativeModelRuntime\": \"native-nam-a2-nano-v1\",\n"
  "${optional}"
  "  \"maximumRealtimeClients\": ${ORVEX_MAXIMUM_REALTIME_CLIENTS},\n"
  "  \"runtimeIdleTimeoutMs\": 30000,\n"
  "  \"releaseChannel\": \"internal-rc\",\n"
  "  \"files\": [\n${entries}\n  ]\n"
  "}\n")
file(CHMOD "${root}/runtime.json" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Installed engine runtime: ${root}")
