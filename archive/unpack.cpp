#include "archive/unpack.h"

#include "archive/archive_header.h"
#include "archive/buffers.h"
#include "archive/decoder.h"
#include "archive/destination.h"
#include "archive/gauge.h"
#include "archive/report.h"
#include "huffman/code_tree.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"

namespace {
constexpr uint16_t unpackModule = 0x0003;
constexpr Site siteUnpacking = MakeSite(unpackModule, 0x0001);
constexpr Site siteSourceLine = MakeSite(unpackModule, 0x0002);
constexpr Site siteDestinationLine = MakeSite(unpackModule, 0x0003);
constexpr Site siteCantOpen = MakeSite(unpackModule, 0x0004);
constexpr Site siteReadHead = MakeSite(unpackModule, 0x0005);
constexpr Site siteNotValid = MakeSite(unpackModule, 0x0006);
constexpr Site siteCloseRejected = MakeSite(unpackModule, 0x0007);
constexpr Site siteReadCounts = MakeSite(unpackModule, 0x0008);
constexpr Site siteCantCreate = MakeSite(unpackModule, 0x0009);
constexpr Site siteReadBlock = MakeSite(unpackModule, 0x000A);
constexpr Site siteStoreBlock = MakeSite(unpackModule, 0x000B);
constexpr Site siteSetLength = MakeSite(unpackModule, 0x000C);
constexpr Site siteFixLength = MakeSite(unpackModule, 0x000D);
constexpr Site siteCloseArchive = MakeSite(unpackModule, 0x000E);
constexpr Site siteCloseDestination = MakeSite(unpackModule, 0x000F);
constexpr Site siteGaugeEnd = MakeSite(unpackModule, 0x0010);
constexpr Site siteDamaged = MakeSite(unpackModule, 0x0011);
constexpr Site siteDestinationKind = MakeSite(unpackModule, 0x0012);
} // namespace

void Unpack(FileName source, FileName destination)
{
    ReportText("Unpacking...", siteUnpacking);
    ReportLine("Source      : ", source, "", siteSourceLine);
    ReportLine("Destination : ", destination, "", siteDestinationLine);

    FileHandle archive;
    if (OpenSource(source, &archive) != 0) {
        ReportLine("Error : can't open ", source, " !", siteCantOpen);
        return;
    }
    uint8_t head[headSize];
    Must(ReadExact(archive, head, headSize), siteReadHead);
    DecodeHead(head, header);
    if (!IsAcceptedHead(header)) {
        ReportLine("Error : ", source, " iz not a valid archive !", siteNotValid);
        Must(CloseFile(&archive), siteCloseRejected);
        return;
    }
    const auto method = static_cast<PackMethod>(header.method);
    const bool coded = method != NonCompression;
    if (coded) {
        uint8_t countsAndSize[countsAndSizeSize];
        Must(ReadExact(archive, countsAndSize, countsAndSizeSize), siteReadCounts);
        DecodeCountsAndSize(countsAndSize, header);
        BuildTree(header.counts);
    }

    FileHandle output;
    if (!CreateDestination(destination, archive, &output)) {
        ReportLine("Error : can't create ", destination, " !", siteCantCreate);
        CloseFile(&archive);
        return;
    }
    // Without a tree nothing can be restored: the file stays empty rather
    // than becoming sourceSize zero bytes; a negative size keeps it empty.
    const int64_t keptLength = (header.sourceSize < 0 || root == nullptr) ? 0 : header.sourceSize;
    bool regular = true;
    if (coded) Must(IsRegularFile(output, &regular), siteDestinationKind);
    StartGauge();
    StartDecoding();
    if (coded && !regular) LimitRestoredBytes(keptLength);
    bool firstBlock = true;
    do {
        Must(ReadBlock(archive, InBuffer, BufferSize, &bytesRead), siteReadBlock);
        if (!coded) {
            Must(WriteBytes(output, InBuffer, bytesRead), siteStoreBlock);
        } else if (root != nullptr && root->zeroChild == nullptr) {
            // A lone leaf codes its symbol with no bits: the whole file comes
            // from the first block, the other blocks are only read.
            if (firstBlock) RestoreLoneSymbol(method, header.sourceSize, output);
        } else {
            DecodeBlock(method, InBuffer, bytesRead, output);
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
            Must(SetPosition(output, keptLength), siteSetLength);
            Must(FixLength(output), siteFixLength);
        }
    }
    Must(CloseFile(&archive), siteCloseArchive);
    Must(CloseFile(&output), siteCloseDestination);
    Must(ConsoleLineEnd(), siteGaugeEnd);
    if (damaged) {
        ReportLine("Error : ", source, " is damaged, the restored file is incomplete !", siteDamaged);
    }
}
