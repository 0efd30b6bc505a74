// The loopback agent's reading of a request head, from the first byte received to the
// whole answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "device/agent.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // GET /detect probes the machine: without tools on PATH each probe ends at once.
  setenv("PATH", "/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view received(reinterpret_cast<const char*>(data), size);
  std::optional<zelvo::device::AgentResponse> answer;
  try {
    answer = zelvo::device::agent_response(received);
  } catch (const std::exception&) {
    return 0;  // a failed report ends the connection without an answer
  }
  // Every answer is a whole HTTP/1.0 response head.
  if (answer &&
      (answer->text.rfind("HTTP/1.0 ", 0) != 0 || answer->text.find("\r\n\r\n") == std::string::npos))
    std::abort();
  return 0;
}
