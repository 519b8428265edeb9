/*
 * Holds the one zero-initialised copy of the buffers both passes share.
 */
#include "tests/reference/buffers.h"

uint8_t InBuffer[BufferSize];
uint8_t OutBuffer[BufferSize];
size_t bytesRead = 0;
size_t outPos = 0;
uint8_t previousByte = 0;
