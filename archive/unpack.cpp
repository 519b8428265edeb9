/*
 * Runs one unpacking from the first report line to the last. OpenArchiveAndDestination fills the
 * shared header and, for coded archives, builds the tree; Unpack then reads that same header, so
 * it must not be used before the first call has returned true. The block loop sets a damage flag,
 * which is reported only after both files are closed.
 */
#include "archive/unpack.h"

#include "archive/archive_header.h"
#include "archive/destination.h"
#include "archive/dialogue_engine.h"
#include "archive/engine.h"
#include "archive/report.h"
#include "archive/sites.h"
#include "huffman/code_tree.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"

bool OpenArchiveAndDestination(const FileName& source, const FileName& destination, FileHandle* archive,
                               FileHandle* output)
{
    ReportText("Unpacking...", siteUnpackUnpacking);
    ReportLine("Source      : ", source, "", siteUnpackSourceLine);
    ReportLine("Destination : ", destination, "", siteUnpackDestinationLine);

    if (OpenSource(source, archive) != 0) {
        ReportLine("Error : can't open ", source, " !", siteUnpackCantOpen);
        return false;
    }
    // Sized for the longer, coded head; the counts and size are later read in behind the first
    // headSize bytes.
    uint8_t head[codedHeadSize];
    Must(ReadExact(*archive, head, headSize), siteUnpackReadHead);
    DecodeHead(head, header);
    if (!IsAcceptedHead(header)) {
        ReportLine("Error : ", source, " iz not a valid archive !", siteUnpackNotValid);
        Must(CloseFile(archive), siteUnpackCloseRejected);
        return false;
    }
    // For a non-compression archive this step fills neither the counts nor the stored size, so
    // later code must test the method before it relies on them.
    if (header.method != NonCompression) {
        Must(ReadExact(*archive, head + headSize, countsAndSizeSize), siteUnpackReadCounts);
        DecodeCountsAndSize(head + headSize, header);
        BuildTree(header.counts);
    }
    if (!CreateDestination(destination, *archive, output)) {
        ReportLine("Error : can't create ", destination, " !", siteUnpackCantCreate);
        // Untested, unlike the close after a rejected head: a failure here does not turn the
        // reported error into a fatal one.
        CloseFile(archive);
        return false;
    }
    return true;
}

void Unpack(FileName source, FileName destination)
{
    FileHandle archive;
    FileHandle output;
    if (!OpenArchiveAndDestination(source, destination, &archive, &output)) return;
    const bool coded = header.method != NonCompression;
    bool damaged = false;
    // The last size tells where the data part begins, which is further on when counts and size
    // precede it.
    UnpackForDialogue(archive, output, header, coded ? codedHeadSize : headSize, &damaged);
    Must(CloseFile(&archive), siteUnpackCloseArchive);
    ForgetDestinationRoom();
    Must(CloseFile(&output), siteUnpackCloseDestination);
    // Ends the gauge's line first, so that the damage message starts on a line of its own.
    Must(ConsoleLineEnd(), siteUnpackGaugeEnd);
    // A damaged archive: its stream ran out before the stored size, or the
    // size is negative.
    if (damaged) {
        ReportLine("Error : ", source, " is damaged, the restored file is incomplete !", siteUnpackDamaged);
    }
}
