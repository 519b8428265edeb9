// The names the command line derives: FILE plus the suffix (.vxp, or -S) for
// an archive, and back. The suffix is recognised in any letter case, as
// archives named on old systems (REPORT.VXP) have it.
#pragma once

#include <string>

extern const char* const archiveSuffix; // ".vxp", the suffix without -S

std::string PackedName(const std::string& name, const std::string& suffix);

// Whether the name ends with suffix, letters in any case.
bool HasSuffix(const std::string& name, const std::string& suffix);

// Whether the last part of name (after its last '/') is the suffix alone.
bool IsOnlySuffix(const std::string& name, const std::string& suffix);

// The restored name of an archive name: the name without its suffix; false
// when the name has no such suffix or nothing is left of its last part.
bool RestoredName(const std::string& archiveName, const std::string& suffix, std::string* restored);
