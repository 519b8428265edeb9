#include "app/file_names.h"

const char* const archiveSuffix = ".vxp";

std::string PackedName(const std::string& name)
{
    return name + archiveSuffix;
}

bool RestoredName(const std::string& archiveName, std::string* restored)
{
    const std::string suffix = archiveSuffix;
    if (archiveName.size() <= suffix.size()) return false;
    if (archiveName.compare(archiveName.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    std::string stem = archiveName.substr(0, archiveName.size() - suffix.size());
    if (stem.back() == '/') return false; // "dir/.vxp" names no file to restore
    *restored = stem;
    return true;
}
