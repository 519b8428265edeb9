#include "archive/gauge.h"

#include <cstring>

#include "archive/sites.h"
#include "platform/console.h"
#include "platform/fatal.h"

void StartGauge()
{
    Must(ConsoleText("Working [          ]"), siteGaugeStart);
}

int FilledCells(int64_t position, int64_t size)
{
    if (size == 0) return 10;
    int filled = 0;
    // Both values stay below 2^63 / 10 for any real file, so the products
    // cannot overflow.
    for (int i = 1; i <= 10; ++i) {
        if (10 * position >= i * size) filled = i;
    }
    return filled;
}

namespace {

// A redraw: twelve backspaces, "[", ten cells of up to 3 bytes, "]".
constexpr size_t redrawBytes = 12 + 1 + 10 * 3 + 1;
char queued[64 * redrawBytes];
size_t queuedLength = 0;

size_t FormatRedraw(int64_t position, int64_t size, char* line)
{
    int filled = FilledCells(position, size);
    const char* cell = ConsoleFilledCell();
    size_t cellLength = std::strlen(cell);
    // The whole redraw goes out as one write: the same bytes as drawing cell
    // by cell, without a dozen system calls per block on a terminal.
    size_t n = 0;
    std::memset(line, '\b', 12);
    n = 12;
    line[n++] = '[';
    for (int i = 1; i <= 10; ++i) {
        if (i <= filled) {
            std::memcpy(line + n, cell, cellLength);
            n += cellLength;
        } else {
            line[n++] = ' ';
        }
    }
    line[n++] = ']';
    return n;
}

} // namespace

int DrawGaugeCells(int64_t position, int64_t size)
{
    char line[redrawBytes];
    return ConsoleWrite(line, FormatRedraw(position, size, line));
}

int QueueGaugeCells(int64_t position, int64_t size)
{
    if (queuedLength + redrawBytes > sizeof queued) {
        if (int code = FlushGaugeCells(); code != 0) return code;
    }
    queuedLength += FormatRedraw(position, size, queued + queuedLength);
    return 0;
}

int FlushGaugeCells()
{
    const size_t n = queuedLength;
    queuedLength = 0;
    return n == 0 ? 0 : ConsoleWrite(queued, n);
}

void DrawGauge(FileHandle input)
{
    int64_t position = 0;
    int64_t size = 0;
    Must(FilePosition(input, &position), siteGaugePosition);
    Must(FileSize(input, &size), siteGaugeSize);
    Must(DrawGaugeCells(position, size), siteGaugeRedraw);
}
