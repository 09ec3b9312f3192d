# The daemon's process-wide pieces: the one-per-machine lock and the one-second ticker.
dravik_test(DaemonProcessTest SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/DaemonLockTest.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/DaemonTickerTest.cc LIBS QuellanSleepServiceLib)
