# The listener names why it refused a client, from the code identity layer's statuses and
# what its last integrity judgement found.
target_link_libraries(QuellanSleepServiceLib PUBLIC DravikCodeIdentity)

dravik_test(ListenerTest SOURCES ListenerTest.cc
            LIBS QuellanSleepServiceLib QuellanServiceCoreFakes DravikPlatformFakes
                 DravikCodeIdentityFake)
