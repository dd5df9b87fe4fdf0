# The installed runtime's "maximumRealtimeClients": how many mono real-time workers the
# service runs at once for all its clients together. Used when configuring (the default)
# and by the install script (the check).

# One worker per logical core of the building machine (CORES when given, for tests), up
# to the manifest's 16, and never fewer than 4: an amp model and a cabinet on each of two
# mono tracks, what every install has run.
function(orvex_default_realtime_clients out)
  if(ARGC GREATER 1)
    set(cores ${ARGV1})
  else()
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  if(NOT cores MATCHES "^[0-9]+$" OR cores LESS 4)
    set(cores 4)
  elseif(cores GREATER 16)
    set(cores 16)
  endif()
  set(${out} ${cores} PARENT_SCOPE)
endfunction()

function(orvex_check_realtime_clients value)
  if(NOT value MATCHES "^[1-9][0-9]?$" OR value GREATER 16)
    message(FATAL_ERROR "ORVEX_MAXIMUM_REALTIME_CLIENTS is \"${value}\": give a whole number from 1 to 16")
  endif()
endfunction()
