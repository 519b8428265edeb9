/*
 * Packs one file in a fixed order: open and size the source, measure both models, choose a method,
 * create the archive with its head, code the data, report the rate and close. The steps share the
 * globals header, root, codeTable and currentCode, so each must fill its part before a later one
 * reads it. Failing to open or create returns early with a message; the other tested calls go
 * through Must.
 */
#include "archive/pack.h"

#include <cstring>

#include "archive/archive_header.h"
#include "archive/destination.h"
#include "archive/dialogue_engine.h"
#include "archive/engine.h"
#include "archive/rate.h"
#include "archive/report.h"
#include "archive/sites.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"

int64_t CodedBits(const CountTable& counts, const CodeTable& codes)
{
    int64_t bits = 0;
    for (int s = 0; s < 256; ++s) bits += int64_t{codes[s].length} * counts[s];
    return bits;
}

namespace {
// A model's tree (root) and the codes of its symbols, by the dialogue's own
// procedures; returns the coded size in bits.
int64_t TreeAndCodes(const CountTable& counts, CodeTable* codes)
{
    BuildTree(counts);
    // Both models share codeTable: left uncleared, a symbol missing from this tree could keep the
    // other model's code.
    codeTable.fill(CodeEntry{0, 0});
    currentCode = CodeEntry{0, 0};
    if (root != nullptr) AssignCodes(root);
    *codes = codeTable;
    int64_t bits = 0;
    for (int s = 0; s < 256; ++s) {
        if (counts[s] > 0) bits += int64_t{(*codes)[s].length} * counts[s];
    }
    return bits;
}
} // namespace

void ReportRateAndClose(FileHandle* input, FileHandle* output, int64_t sourceSize)
{
    Must(ConsoleText("Taux : "), sitePackRateLabel);
    int64_t archiveSize = 0;
    int64_t measuredSize = 0;
    // For an empty source neither size is asked, so measuredSize stays 0 and selects the branch
    // without a division.
    if (sourceSize != 0) {
        Must(FileSize(*output, &archiveSize), sitePackDestinationSize);
        Must(FileSize(*input, &measuredSize), sitePackMeasuredSourceSize);
    }
    if (measuredSize == 0) {
        // An empty source has no rate (and a source emptied meanwhile no divisor).
        ReportText("N.S. !!!", sitePackRate);
    } else {
        char rate[48];
        FormatRate(archiveSize, measuredSize, rate);
        Must(ConsoleText(rate), sitePackRate);
        ReportText(" %", sitePackRate);
    }
    Must(CloseFile(input), sitePackCloseSource);
    ForgetDestinationRoom();
    Must(CloseFile(output), sitePackCloseDestination);
}

bool OpenForPacking(const FileName& source, const FileName& destination, FileHandle* input,
                    int64_t* sourceSize)
{
    ConsoleText("Packing...");
    ConsoleLineEnd();
    PlainLine("Source      : ", source);
    PlainLine("Destination : ", destination);

    if (OpenSource(source, input) != 0) {
        ReportLine("Error : can't open ", source, " !", sitePackCantOpen);
        return false;
    }
    *sourceSize = 0;
    Must(FileSize(*input, sourceSize), sitePackSourceSize);
    // The header's field is 32 bits wide; the full size travels in *sourceSize, which the method
    // choice and the coding pass use.
    header.sourceSize = *sourceSize > INT32_MAX ? 0 : static_cast<int32_t>(*sourceSize);
    return true;
}

bool CreateArchive(const FileName& destination, PackMethod method, FileHandle* input, FileHandle* output)
{
    Must(SetPosition(*input, 0), sitePackRewind);
    if (!CreateDestination(destination, *input, output)) {
        ReportLine("Error : can't create ", destination, " !", sitePackCantCreate);
        // Pack returns at once on false, so the source has to be closed here.
        CloseFile(input);
        return false;
    }
    ReportText(MethodLine(method), sitePackUsing);
    std::memcpy(header.signature, archiveSignature, 4);
    header.method = method;
    uint8_t head[codedHeadSize];
    // NonCompression fills only the first headSize bytes of head, so the second write must be
    // skipped for it.
    EncodeArchiveHead(header, head);
    Must(WriteBytes(*output, head, headSize), sitePackHead);
    if (method != NonCompression)
        Must(WriteBytes(*output, head + headSize, countsAndSizeSize), sitePackCountsAndSize);
    return true;
}

void Pack(FileName source, FileName destination)
{
    FileHandle input;
    int64_t sourceSize = 0;
    if (!OpenForPacking(source, destination, &input, &sourceSize)) return;

    // One pass counts both models; each "Trying" line still comes before its
    // model's tree is built. A read failure of the pass is only noted, and
    // surfaces at the next tested call.
    ReportText("Trying normal method...", sitePackTryingNormal);
    static SourceMeasure measure;
    MeasureForDialogue(input, &measure);
    static CodeTable normalCodes;
    static CodeTable variationCodes;
    // The normal codes are copied out here because the next call overwrites root and codeTable.
    const int64_t normalBits = TreeAndCodes(measure.normalCounts, &normalCodes);
    ReportText("Trying variation method...", sitePackTryingVariation);
    const int64_t variationBits = TreeAndCodes(measure.variationCounts, &variationCodes);

    // With 10000 source bytes, 72000 normal bits give 9000 + 1284, too many, but 64000 variation
    // bits give 9284, so Variation is chosen.
    const PackMethod method = ChooseMethod(sourceSize, normalBits, variationBits);
    // Must precede CreateArchive, which encodes the head from header. A stored source also takes
    // the variation counts here, but they are not written.
    header.counts = method == Normal ? measure.normalCounts : measure.variationCounts;
    // The code table keeps the chosen model's codes, as the reference leaves it.
    codeTable = method == Normal ? normalCodes : variationCodes;
    const CodeTable& codes = codeTable;

    FileHandle output;
    if (!CreateArchive(destination, method, &input, &output)) return;
    PackForDialogue(input, output, header, sourceSize, codes);
    Must(ConsoleLineEnd(), sitePackGaugeEnd);

    ReportRateAndClose(&input, &output, sourceSize);
}
