// Failed assertions: reported as the environment asks, and by default the
// program goes on.
//
// KORVANE_SAFE_ASSERT, read once at the first failed assertion, holds either
// a hexadecimal mode ("0x44") or words: "break" (1, stop in an attached
// debugger), "debug" (2), "log" (4, print the message), "event" (8),
// "msgbox" (16, stop in an attached debugger when the expression is known),
// "abort" (32, abort after the report), "stack" (64, dump the stack when 2, 4
// or 8 is set too). Any other word turns assertions off. Absent or empty:
// "debug log event". KORVANE_SAFE_ASSERT_LOGFILE chooses where "log" prints:
// "stdout", "stderr" (the default) or a file opened for appending.
#pragma once

// Formats "Assertion failed: <expression>, file <file>, line <line>" and
// hands it to ProcessAssert.
void AssertionFailed(const char* expression, const char* file, int line);

// Handles a failed assertion as the mode says. 0 when assertions are off,
// otherwise 1 (unless the mode aborts). file and line reach the output only
// inside message; a null message prints nothing.
int ProcessAssert(const char* expression, const char* file, unsigned line, const char* message);
