# The check run at once when the machine says a reading (the lid) may have changed.
dravik_test(ReadingWatchTest SOURCES ReadingWatchTest.cc
            LIBS QuellanSleepServiceLib QuellanServiceCoreFakes DravikPlatformFakes)
