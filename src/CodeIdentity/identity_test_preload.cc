// A library that tests preload (LD_PRELOAD) into a signed program, as a user injecting
// code into a client would. It does nothing; being mapped is the point.
extern "C" int dravik_identity_test_preload() { return 1; }
