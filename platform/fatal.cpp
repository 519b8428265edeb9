/*
 * Keeps the first untested failure and reports a fatal one. FatalError runs the cleanup, then the
 * handler; with no handler set, it flushes the console, writes the report and exits.
 */
#include "platform/fatal.h"

#include <cstdio>
#include <unistd.h>

#include "platform/console.h"

int pendingError = 0;

static FatalHandler fatalHandler = nullptr;
static void (*fatalCleanup)() = nullptr;

void NoteError(int code)
{
    if (pendingError == 0) pendingError = code;
}

void SetFatalHandler(FatalHandler handler)
{
    fatalHandler = handler;
}

int FormatFatalReport(int code, Site site, char* out)
{
    // Site 0x00020013 with code 5 gives "Runtime error 005 at 0002:0013.", 31 characters plus the
    // terminating zero.
    return std::snprintf(out, 32, "Runtime error %03d at %04X:%04X.", code, static_cast<unsigned>(site >> 16),
                         static_cast<unsigned>(site & 0xFFFF));
}

void SetFatalCleanup(void (*cleanup)())
{
    fatalCleanup = cleanup;
}

void FatalError(int code, Site site)
{
    if (fatalCleanup != nullptr) fatalCleanup();
    if (fatalHandler != nullptr) {
        fatalHandler(code, site);
    }
    // The report continues whatever line the pending output left open: a
    // partly drawn gauge is followed directly by the report.
    ConsoleFlushPending();
    char line[40];
    int length = FormatFatalReport(code, site, line);
    // Overwrites the terminating zero; the write below goes by length.
    line[length++] = '\r';
    line[length++] = '\n';
    ConsoleWriteDirect(line, static_cast<size_t>(length));
    _exit(code);
}
