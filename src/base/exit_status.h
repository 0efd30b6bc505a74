// The way a command ends the process with a chosen exit status.
#pragma once

namespace zelvo {

// Thrown by a command to end the process with `status` once its output is written.
// Caught only in main, so that destructors run and buffers are flushed.
struct ExitStatus {
  int status;
};

}  // namespace zelvo
