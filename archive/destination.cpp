#include "archive/destination.h"

#include <csignal>

#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/file_tree.h"

namespace {
// The destination whose room was reserved ahead, for an early end: its
// descriptor (-1: none) and the bytes reserved. A signal handler reads them.
volatile sig_atomic_t roomFd = -1;
volatile int64_t roomBytes = 0;

// False when file must not be written: it is the file being read, or the
// console's input or output, or its identity cannot be known.
bool IsFreeDestination(FileHandle file, FileHandle input)
{
    FileIdentity destination;
    FileIdentity read;
    bool console = true;
    if (IdentifyFile(file, &destination) != 0 || IdentifyFile(input, &read) != 0) return false;
    if (SameIdentity(destination, read)) return false;
    return IsConsoleFile(destination, &console) == 0 && !console;
}
} // namespace

bool CreateDestination(const FileName& name, FileHandle input, FileHandle* destination)
{
    FileHandle file;
    bool created = false;
    if (CreateOrOpen(name, &file, &created) != 0) return false;
    // Every check first, on the open file: no window in which a check by name
    // could pass and a different file be emptied. Emptying is the last step,
    // so a refusal leaves an existing file as it was; a created file is
    // already empty.
    if (!IsFreeDestination(file, input) || (!created && EmptyFile(file) != 0)) {
        if (created) {
            RemoveCreated(name, &file);
        } else {
            CloseFile(&file);
        }
        return false;
    }
    *destination = file;
    return true;
}

void ReserveDestinationRoom(FileHandle destination, int64_t bytes)
{
    if (bytes <= 0) return;
    // Noted first: a reservation that fails part way may hold some room too.
    roomBytes = bytes;
    roomFd = destination.fd;
    SetFatalCleanup(GiveBackDestinationRoom);
    SetBreakHook(GiveBackDestinationRoom);
    ReserveRoom(destination, bytes);
}

void ForgetDestinationRoom()
{
    roomFd = -1;
}

void GiveBackDestinationRoom()
{
    FileHandle file;
    file.fd = roomFd;
    if (file.fd < 0) return;
    // Forgotten only once the room is back: a break that comes meanwhile
    // gives it back itself, and ends the run there. Giving it back twice
    // does no harm.
    FreeRoomPastEnd(file, roomBytes);
    roomFd = -1;
}
