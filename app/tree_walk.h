// -r: the jobs over every file of a directory tree. The walk goes by
// directory descriptors and never follows a symbolic link it meets, so it
// has no cycles; a failure is reported and the walk goes on.
#pragma once

#include "app/command_line.h"
#include "app/file_jobs.h"

// One FILE as the command line names it: a directory, with -r, is walked,
// anything else is the job's. Returns whether every job succeeded.
bool RunOnFile(const Settings& settings, const std::string& file, ListTotals* totals);
