#include "app/command_line.h"
#include "app/dialogue.h"
#include "platform/console.h"
#include "platform/fatal.h"

namespace {
constexpr Site siteEndOfRun = MakeSite(endOfRunModule, 0x0001);
}

int main(int argc, char** argv)
{
    // Any argument makes it the command-line tool; none, the dialogue.
    if (argc > 1) return RunCommandLine(argc, argv);
    ConsoleInit();
    int status = RunDialogue();
    // Output gathered for a file or pipe goes out now; if it cannot, the run
    // has not succeeded.
    Must(ConsoleFlushPending(), siteEndOfRun);
    return status;
}
