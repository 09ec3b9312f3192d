#Why sessions end and the sleep request that follows, against in - memory fakes.
dravik_test(
    SessionEndingsTest SOURCES ${CMAKE_CURRENT_SOURCE_DIR} /
    SessionEndingsTest.cc LIBS QuellanSleepServiceLib QuellanServiceCoreFakes DravikPlatformFakes)
