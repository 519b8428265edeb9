/*
 * Builds whole console lines from separate writes. The Report functions pass each write's result
 * to Must with the caller's site, while PlainLine drops the results, so a failed write there goes
 * unnoticed.
 */
#include "archive/report.h"

#include "platform/console.h"

void ReportLine(const char* before, const FileName& name, const char* after, Site site)
{
    Must(ConsoleText(before), site);
    // Written by its length, not up to a terminator.
    Must(ConsoleWrite(name.text, name.length), site);
    Must(ConsoleText(after), site);
    Must(ConsoleLineEnd(), site);
}

void ReportText(const char* text, Site site)
{
    Must(ConsoleText(text), site);
    Must(ConsoleLineEnd(), site);
}

void PlainLine(const char* before, const FileName& name)
{
    ConsoleText(before);
    ConsoleWrite(name.text, name.length);
    ConsoleLineEnd();
}

const char* MethodLine(uint16_t method)
{
    switch (method) {
    case 0: return "Using normal method...";
    case 1: return "Using variation method...";
    // Takes every value but 0 and 1, not one method number alone.
    default: return "Using non-compression method...";
    }
}
