// The standard streams of a command-line program: a closed one made harmless at the
// start, and a failed write to standard output reported at the end, so that output that
// was lost never passes for success (`zelvo detect --json > /dev/full`).
#pragma once

namespace zelvo {

// Opens /dev/null in place of each standard stream (0, 1, 2) that is closed, for reading
// where the stream is for writing and the other way round: a file or socket that the
// program opens later never takes the stream's number, and writing to an output that was
// closed still fails.
void reserve_standard_streams();

// Flushes standard output. When that or an earlier write to it failed, writes
// "<program>: error: write error: <reason>" to standard error and returns 1 (or `status`
// when that is already a failure); otherwise returns `status`. A closed pipe ends the
// program with SIGPIPE before this, as usual, unless the program ignores that signal.
int finish_standard_output(const char* program, int status);

}  // namespace zelvo
