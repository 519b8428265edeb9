// The text console: standard output and standard input.
//
// Output lines end with CR LF. When standard output is a character device,
// every write is passed on at once; otherwise output is gathered in a buffer
// and written when the buffer fills, at the end (ConsoleFlushPending), before a
// fatal report and on a break. A standard output that is non-blocking and
// full is waited for (poll), not taken as a failure. Input lines end at CR,
// LF or CR LF.
#pragma once

#include <cstddef>

// Looks at standard output, ignores SIGPIPE and SIGXFSZ (their failures come
// back as error codes) and installs the break handler for SIGINT (Ctrl-C),
// SIGTERM and SIGHUP: pending output is written, then the process ends with
// no message, with status 255 for SIGINT and 128 + the signal's number for
// the others. A signal that the program was started with ignored (nohup, a
// background job) stays ignored.
void ConsoleInit();

// Sets a procedure that the break handler calls, inside the signal handler
// for SIGINT, SIGTERM and SIGHUP, before it writes the pending output and
// ends the process; nullptr sets none. The hook runs in signal context, with
// those three signals blocked: it must use only async-signal-safe calls (for
// example unlink() of a name prepared beforehand, write(), close()), take no
// locks and allocate nothing, and return; the handler then ends the process.
// It is not called on a normal end or a fatal report.
void SetBreakHook(void (*hook)());

// Holds the break signals back for a step that must not be cut in two (an
// output put in place); ReleaseBreaks lets them through again and returns
// the exit status of a break that arrived meanwhile, which it takes (the
// caller decides how the run ends), or 0 when none came.
void HoldBreaks();
int ReleaseBreaks();

// Writes bytes; returns 0, pendingError while one is set, or ErrorShortWrite
// when the output cannot be written.
int ConsoleWrite(const char* bytes, size_t n);
int ConsoleText(const char* text);
int ConsoleLineEnd();

// The filled gauge cell: byte 254 when standard output is not a terminal,
// the byte that redirected output holds; on a terminal the filled square in
// UTF-8, one cell wide like the byte it stands for.
const char* ConsoleFilledCell();

// Reads one input line into out, keeping at most max bytes of it and
// discarding the rest with the line end. Returns false at the end of input
// when no byte of a new line was left (out is then empty).
bool ConsoleReadLine(char* out, size_t max, size_t* length);

// Writes out gathered output; returns 0 or ErrorShortWrite.
int ConsoleFlushPending();

// Writes bytes to standard output at once, ignoring failures: the fatal
// report's own line, written when nothing else can be done about an error.
void ConsoleWriteDirect(const char* bytes, size_t n);

// For in-process harnesses: send all output to sink instead of standard
// output (nullptr restores it), and choose the terminal cell glyph.
using ConsoleSink = void (*)(const char* bytes, size_t n);
void SetConsoleSink(ConsoleSink sink);
void SetConsoleTerminal(bool terminal);
