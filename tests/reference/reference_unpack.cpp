#include "tests/reference/reference.h"

#include "archive/archive_header.h"
#include "archive/gauge.h"
#include "archive/report.h"
#include "archive/sites.h"
#include "archive/unpack.h"
#include "huffman/code_tree.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "tests/reference/buffers.h"
#include "tests/reference/decoder.h"

void UnpackPlain(FileName source, FileName destination)
{
    FileHandle archive;
    FileHandle output;
    if (!OpenArchiveAndDestination(source, destination, &archive, &output)) return;
    const auto method = static_cast<PackMethod>(header.method);
    const bool coded = method != NonCompression;
    // Without a tree nothing can be restored: the file stays empty rather
    // than becoming sourceSize zero bytes; a negative size keeps it empty.
    const int64_t keptLength = (header.sourceSize < 0 || root == nullptr) ? 0 : header.sourceSize;
    bool regular = true;
    if (coded) Must(IsRegularFile(output, &regular), siteUnpackDestinationKind);
    StartGauge();
    StartDecoding();
    if (coded && !regular) LimitRestoredBytes(keptLength);
    bool firstBlock = true;
    do {
        Must(ReadBlock(archive, InBuffer, BufferSize, &bytesRead), siteUnpackReadBlock);
        if (!coded) {
            Must(WriteBytes(output, InBuffer, bytesRead), siteUnpackStoreBlock);
        } else if (root != nullptr && root->zeroChild == nullptr) {
            // A lone leaf codes its symbol with no bits: the whole file comes
            // from the first block, the other blocks are only read.
            if (firstBlock) RestoreLoneSymbol(method, header.sourceSize, output);
        } else {
            DecodeBlockPlain(method, InBuffer, bytesRead, output);
        }
        firstBlock = false;
        DrawGauge(archive);
    } while (bytesRead == BufferSize);

    // A damaged archive: its stream ran out before the stored size (which
    // includes an archive without a positive count, and so without a code,
    // whose size is not 0), or its size is negative.
    bool damaged = false;
    if (coded) {
        FinishDecoding(output);
        damaged = header.sourceSize < 0 || restoredCount < static_cast<uint64_t>(header.sourceSize);
        // A pipe or a device cannot be cut: the limit did its work instead.
        if (regular) {
            Must(SetPosition(output, keptLength), siteUnpackSetLength);
            Must(FixLength(output), siteUnpackFixLength);
        }
    }
    Must(CloseFile(&archive), siteUnpackCloseArchive);
    Must(CloseFile(&output), siteUnpackCloseDestination);
    Must(ConsoleLineEnd(), siteUnpackGaugeEnd);
    if (damaged) {
        ReportLine("Error : ", source, " is damaged, the restored file is incomplete !", siteUnpackDamaged);
    }
}
