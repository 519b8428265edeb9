// The program's fatal error report and the pending-error register.
//
// Every tested file or console operation goes through Must(): a failure ends
// the process with "Runtime error NNN at SSSS:OOOO." on standard output and
// exit status NNN. The location is the call site: SSSS names the module, OOOO
// the tested call inside it (see docs/errors.md for the table).
//
// Untested operations (the counting passes) do not end the process; their
// failure is kept in pendingError, and every later operation, tested or not,
// is skipped and reports that code, so the fault surfaces at the next tested
// call site with its own code.
#pragma once

#include <cstdint>

// A call-site location: high 16 bits the module, low 16 bits the site.
using Site = uint32_t;

// The modules, the SSSS of a location.
constexpr uint16_t codeTreeModule = 0x0001;
constexpr uint16_t packModule = 0x0002;
constexpr uint16_t unpackModule = 0x0003;
constexpr uint16_t gaugeModule = 0x0004;
constexpr uint16_t endOfRunModule = 0x0005;

constexpr Site MakeSite(uint16_t module, uint16_t offset)
{
    return (static_cast<Site>(module) << 16) | offset;
}

// Runtime error codes that do not come from the operating system.
constexpr int ErrorShortRead = 100;      // a read of fixed size delivered fewer bytes
constexpr int ErrorShortWrite = 101;     // a write stored fewer bytes, or console output failed
constexpr int ErrorSourceChanged = 154;  // the source changed while it was packed
constexpr int ErrorNodeAllocation = 203; // no memory for a code-tree node

// Code of the first untested failure, 0 while there is none.
extern int pendingError;

// Records an untested failure: keeps the first code, ignores 0.
void NoteError(int code);

// Calls the cleanup (below), writes pending console output, then the report
// line, and ends the process with exit status code. A harness may install a
// handler instead (below).
[[noreturn]] void FatalError(int code, Site site);

// Sets a procedure that FatalError calls first, also under a harness's
// handler: what the run holds for a complete end (room reserved for an
// output) goes back. nullptr sets none.
void SetFatalCleanup(void (*cleanup)());

// Tests the result of an operation: a nonzero code is fatal at site.
inline void Must(int code, Site site)
{
    if (code != 0) FatalError(code, site);
}

// Formats the report line without its line end into out (at least 32 bytes);
// returns its length.
int FormatFatalReport(int code, Site site, char* out);

// Test and fuzz harnesses run the core in-process: when a handler is set,
// FatalError calls it instead of ending the process. The handler must not
// return (it long-jumps back to the harness).
using FatalHandler = void (*)(int code, Site site);
void SetFatalHandler(FatalHandler handler);
