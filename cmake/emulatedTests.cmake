# Running tests built for another CPU (the cross build's
# CMAKE_CROSSCOMPILING_EMULATOR, qemu-user for aarch64). ctest and test
# discovery already go through the emulator; two things do not:
#  - a program a test starts itself: the kernel cannot exec an arm64 binary
#    without binfmt support, so the test is handed a launcher script instead;
#  - cases too slow under emulation: labelled "qemu_slow" so that the cross
#    stage can leave them out (ctest -LE qemu_slow).

# Sets out to the path a test should exec to run target: the program itself,
# or under an emulator a launcher script that runs it there.
function(nalo_runnable_program out target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(command "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND command "'${word}' ")
  endforeach()
  set(launcher "${CMAKE_BINARY_DIR}/emulated/${target}")
  file(GENERATE OUTPUT "${launcher}"
    CONTENT "#!/bin/sh\nexec ${command}'$<TARGET_FILE:${target}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${out} "${launcher}" PARENT_SCOPE)
endfunction()

# Adds the "qemu_slow" label to the named discovered tests of the test folder
# dir (relative to the top of the tree), keeping the labels given by labels.
# Names are matched at ctest time; a name that no longer exists is ignored.
function(nalo_label_slow_under_emulation dir labels)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}")
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${dir}" name)
  set(file "${CMAKE_BINARY_DIR}/emulated/${name}_slow.cmake")
  set(content "")
  foreach(test IN LISTS ARGN)
    string(APPEND content "set_tests_properties([==[${test}]==] PROPERTIES LABELS \"${labels};qemu_slow\")\n")
  endforeach()
  file(WRITE "${file}" "${content}")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}" APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# Each case here runs a thousand handshakes, fifty streaming clients, a
# bulk transfer that must keep a 20 Mbit/s link full (an emulated CPU may not
# encrypt that fast) or 70 MiB through one stream, minutes under qemu; the
# same paths run at smaller counts in the cases that stay, and at full
# counts in the native stages.
function(nalo_label_emulator_slow_tests)
  nalo_label_slow_under_emulation(tests/transport quic TransportLoad.SequentialConnections)
  nalo_label_slow_under_emulation(tests/client_e2e quic
    ConnectCycles.ThousandConnectionsMadeUsedAndReplacedByOneClient
    LinkStats.BandwidthEstimateOfABulkTransferMatchesTheLinkRate)
  nalo_label_slow_under_emulation(tests/hostile quic
    AbandonedHandshakes.ThousandHalfOpenConnectionsDrainAndOthersStillConnect
    DatagramFlood.ThousandClientHellosPastTheThresholdGetRetries
    Cases/HostileClient.OthersAreServedAndNothingIsLeftBehind/NeverReadsItsEcho
    Load.FiftyClientsLoseNothing)
endfunction()
