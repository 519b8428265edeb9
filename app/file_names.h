// The names the command line derives: FILE.vxp for an archive, and back.
#pragma once

#include <string>

extern const char* const archiveSuffix; // ".vxp"

std::string PackedName(const std::string& name);

// The restored name of an archive name: the name without its ".vxp"; false
// when the name has no such suffix or nothing is left of its last part.
bool RestoredName(const std::string& archiveName, std::string* restored);
