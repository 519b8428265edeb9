// Maps operating-system errors (errno values) to the program's runtime error
// codes: the numbers of the fatal report and the exit status.
#pragma once

// Whether a failed operation reads a file or changes it; decides the code of
// a device fault (EIO).
enum class IoKind { Reads, Changes };

// errno -> runtime code:
//   ENOENT 2; ENOTDIR, ENAMETOOLONG 3; EMFILE, ENFILE 4; EACCES, EPERM, EISDIR 5;
//   EBADF 6; ENOSPC, EFBIG, EDQUOT 101; EROFS 150; EIO 160 when changing a
//   file, 161 when reading; any other value 162 (general failure).
int RuntimeCodeOf(int errnoValue, IoKind kind);
