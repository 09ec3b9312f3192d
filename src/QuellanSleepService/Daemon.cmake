# The daemon's endpoint, listener, tick and start-up, and the program itself.
target_link_libraries(QuellanSleepServiceLib PUBLIC DravikSystem QuellanServiceProtocol
                      QuellanServiceAuth DravikLocalService DravikPlatformAsio)

# libsystemd is loaded on the first call into it (LazySystemd.cc): with --as-needed it is no
# needed library of the program, so the simulated MacBook never maps it.
add_executable(QuellanSleepService main.cc LazySystemd.cc)
target_link_libraries(QuellanSleepService PRIVATE QuellanSleepServiceLib DravikPlatformSim DravikPlatformLinux
                      DravikCodeIdentity ${CMAKE_DL_LIBS})
target_link_options(QuellanSleepService PRIVATE LINKER:--as-needed)
set_target_properties(QuellanSleepService PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
dravik_sign(QuellanSleepService IDENTIFIER dravik.sleep-service)

# A test-only build of the daemon whose crash points a file arms (CrashPoints.h), for the
# end-to-end crash tests. Never installed into an app bundle; kept out of bin/; signed by the
# test identity, which only test machines trust.
add_executable(QuellanSleepServiceCrashTest main.cc LazySystemd.cc)
target_compile_definitions(QuellanSleepServiceCrashTest PRIVATE DRAVIK_TEST_CRASH_POINTS)
target_link_libraries(QuellanSleepServiceCrashTest PRIVATE QuellanSleepServiceLib
                      DravikPlatformSim DravikPlatformLinux DravikCodeIdentity ${CMAKE_DL_LIBS})
target_link_options(QuellanSleepServiceCrashTest PRIVATE LINKER:--as-needed)
set_target_properties(QuellanSleepServiceCrashTest PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)
dravik_sign(QuellanSleepServiceCrashTest IDENTIFIER dravik.sleep-service TEST)

dravik_test(ServiceEndpointTest SOURCES ServiceEndpointTest.cc SleepDaemonTest.cc
            LIBS QuellanSleepServiceLib QuellanServiceCoreFakes DravikPlatformFakes)
