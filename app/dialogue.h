// The program's whole dialogue: banner, the operation question (asked until
// the answer starts with Z or U in either case), the two file names, the
// operation, farewell.
#pragma once

#include <cstddef>

// Runs the dialogue on the console and returns the exit status: 0 once the
// farewell is written, whatever the operation reported; 1 when the input
// ends before a valid operation answer. Fatal errors never return.
int RunDialogue();

// The operation letter of an answer line: its first byte, with only a-z
// upper-cased; 0 for an empty line.
char OperationLetter(const char* answer, size_t length);
