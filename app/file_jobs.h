// One FILE of the command line, packed, restored, tested or listed. Each job
// reports its own failures and returns whether it succeeded. Outputs are
// written to a temporary file beside the destination and put in place only
// once complete: a failure leaves nothing under the destination's name and
// no temporary file.
#pragma once

#include <cstdint>
#include <string>

#include "app/command_line.h"
#include "platform/file_tree.h"
#include "vexlan.h"

// Where a FILE is: a name relative to a directory descriptor (hereDirectory
// for a name as the user gave it, a directory of the walk for -r), and the
// folder that messages show in front of it.
struct Place {
    int directory = hereDirectory;
    std::string name;    // "-" for standard input
    std::string folder;  // "" or "dir/", for messages
    bool walked = false; // found by -r rather than named
};

// Whether a symbolic link named as FILE is followed: to test or list, which
// write nothing beside it, always; to pack or restore only with -f.
bool FollowsNamedLink(const Settings& settings);

bool PackFile(const Settings& settings, const Place& place);
bool UnpackFile(const Settings& settings, const Place& place);
bool TestFile(const Settings& settings, const Place& place);

// -l: the archives listed so far, for the totals line.
struct ListTotals {
    int archives = 0;
    int64_t archiveBytes = 0;
    int64_t originalBytes = 0;
};
bool ListFile(const Settings& settings, const Place& place, ListTotals* totals);

// The header line of -l, and the totals line under several archives, on
// standard output; false (reported) when they cannot be written.
bool WriteListHead();
bool WriteListTotals(const ListTotals& totals);

// Whether the run is to end after the job that just returned: a break
// arrived while its output was put in place (the output is complete, and
// the run ends with the status of the jobs done), or standard output is a
// pipe whose reader went away.
bool RunStopped();

// What is wrong with a damaged coded archive, in words, from the facts the
// library gave with VX_ERROR_DAMAGED.
std::string DamageText(const vx_info& facts);

// One line of -l: method, archive size, original size, ratio and name.
std::string ListLine(const char* method, int64_t archiveSize, int64_t originalSize, const std::string& name);

// The ratio as the packer reports it, 100 - 100 x archive / original with two
// decimals and "%"; "-" for an empty (or impossible) original.
std::string RateText(int64_t archiveSize, int64_t originalSize);
