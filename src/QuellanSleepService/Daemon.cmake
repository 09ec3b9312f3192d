# The daemon's endpoint, listener, tick and start-up, and the program itself.
target_link_libraries(QuellanSleepServiceLib PUBLIC DravikSystem QuellanServiceProtocol
                      QuellanServiceAuth DravikLocalService DravikPlatformAsio)

# libsystemd is loaded on the first call into it (LazySystemd.cc): with --as-needed it is no
# needed library of the program, so the simulated MacBook never maps it. The C++ runtime is
# linked in: the shared libstdc++ (and libm, which it needs) cost about 1.9 MiB of the idle
# daemon's resident memory to map and relocate, where the parts the daemon uses cost a
# fraction of it (docs/robustness.md, "Memory"); --gc-sections leaves out the sections
# nothing refers to (the runtime's unused functions among them), a quarter of the code.
# Sanitizer builds keep the shared runtime their instrumentation expects.
set(dravik_daemon_link_options LINKER:--as-needed)
if(NOT DRAVIK_SANITIZE)
  list(APPEND dravik_daemon_link_options -static-libstdc++ -static-libgcc LINKER:--gc-sections)
endif()
add_executable(QuellanSleepService main.cc LazySystemd.cc)
target_link_libraries(QuellanSleepService PRIVATE QuellanSleepServiceLib DravikPlatformSim DravikPlatformLinux
                      DravikCodeIdentity ${CMAKE_DL_LIBS})
target_link_options(QuellanSleepService PRIVATE ${dravik_daemon_link_options})
set_target_properties(QuellanSleepService PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
dravik_sign(QuellanSleepService IDENTIFIER dravik.sleep-service)

# A test-only build of the daemon whose crash points a file arms (CrashPoints.h), for the
# end-to-end crash tests. Never installed into an app bundle; kept out of bin/; signed by the
# test identity, which only test machines trust.
add_executable(QuellanSleepServiceCrashTest main.cc LazySystemd.cc)
target_compile_definitions(QuellanSleepServiceCrashTest PRIVATE DRAVIK_TEST_CRASH_POINTS)
target_link_libraries(QuellanSleepServiceCrashTest PRIVATE QuellanSleepServiceLib
                      DravikPlatformSim DravikPlatformLinux DravikCodeIdentity ${CMAKE_DL_LIBS})
target_link_options(QuellanSleepServiceCrashTest PRIVATE ${dravik_daemon_link_options})
set_target_properties(QuellanSleepServiceCrashTest PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)
dravik_sign(QuellanSleepServiceCrashTest IDENTIFIER dravik.sleep-service TEST)

dravik_test(ServiceEndpointTest SOURCES ServiceEndpointTest.cc SleepDaemonTest.cc
            LIBS QuellanSleepServiceLib QuellanServiceCoreFakes DravikPlatformFakes)
