// Where this build's programs and the tests' data files are. Only paths.cpp is compiled
// with them: every other test source compiles the same in any checkout, so that a shared
// compiler cache serves them all.
#pragma once

extern const char* const ZELVO_BIN;
extern const char* const ZELVO_AGENT_BIN;
extern const char* const ZELVO_FAST_BIN;       // zelvo with the worker's waits shortened
extern const char* const ZELVO_DEVSERVER_BIN;  // empty when the dev server is not built
extern const char* const ZELVO_TEST_DATA;      // tests/data in the source tree
