#include "support/paths.h"

// The build passes the paths to this file alone (tests/CMakeLists.txt).
#ifndef ZELVO_DEVSERVER_PATH
#define ZELVO_DEVSERVER_PATH ""
#endif

const char* const ZELVO_BIN = ZELVO_BIN_PATH;
const char* const ZELVO_AGENT_BIN = ZELVO_AGENT_PATH;
const char* const ZELVO_FAST_BIN = ZELVO_FAST_PATH;
const char* const ZELVO_DEVSERVER_BIN = ZELVO_DEVSERVER_PATH;
const char* const ZELVO_TEST_DATA = ZELVO_TEST_DATA_PATH;
