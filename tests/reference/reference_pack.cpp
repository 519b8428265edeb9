/*
 * Packs by reading the source three times: once to count symbols under Normal, once under
 * Variation, and once to store or code the blocks. Both counting passes leave their results in the
 * shared header.counts and codeTable, so those of the first are saved and put back if Normal wins.
 * A source or destination that cannot be opened ends the run early, before the gauge starts.
 */
#include "tests/reference/reference.h"

#include "archive/archive_header.h"
#include "archive/engine.h"
#include "archive/gauge.h"
#include "archive/pack.h"
#include "archive/report.h"
#include "archive/sites.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "tests/reference/buffers.h"
#include "tests/reference/encoder.h"

void PackPlain(FileName source, FileName destination)
{
    FileHandle input;
    int64_t sourceSize = 0;
    if (!OpenForPacking(source, destination, &input, &sourceSize)) return;

    ReportText("Trying normal method...", sitePackTryingNormal);
    CountSymbols(Normal, input, header.counts, InBuffer, BufferSize);
    int64_t normalBits = CodedBits(header.counts, codeTable);
    CountTable savedCounts = header.counts;
    CodeTable savedCodes = codeTable;

    ReportText("Trying variation method...", sitePackTryingVariation);
    CountSymbols(Variation, input, header.counts, InBuffer, BufferSize);
    int64_t variationBits = CodedBits(header.counts, codeTable);

    PackMethod method = ChooseMethod(sourceSize, normalBits, variationBits);
    if (method == Normal) {
        header.counts = savedCounts;
        codeTable = savedCodes;
    }

    FileHandle output;
    if (!CreateArchive(destination, method, &input, &output)) return;

    StartGauge();
    StartEncoding();
    // A short read ends the loop, so a 10000-byte source gets a second, empty block.
    do {
        Must(ReadBlock(input, InBuffer, BufferSize, &bytesRead), sitePackReadBlock);
        if (method == NonCompression) {
            Must(WriteBytes(output, InBuffer, bytesRead), sitePackStoreBlock);
        } else {
            EncodeBlockPlain(method, InBuffer, bytesRead, output);
        }
        DrawGauge(input);
    } while (bytesRead == BufferSize);
    // Stored bytes went straight to the output, so there is no pending byte to complete.
    if (method != NonCompression) FinishEncoding(output);
    Must(ConsoleLineEnd(), sitePackGaugeEnd);

    ReportRateAndClose(&input, &output, sourceSize);
}
