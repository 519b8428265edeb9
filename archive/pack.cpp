#include "archive/pack.h"

#include <cstring>

#include "archive/archive_header.h"
#include "archive/destination.h"
#include "archive/engine.h"
#include "archive/gauge_progress.h"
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

PackMethod ChooseMethod(int64_t sourceSize, int64_t normalBits, int64_t variationBits)
{
    if (sourceSize > INT32_MAX) return NonCompression;
    // The estimate adds 1284, not the real head's 1034: a coded archive is
    // written only when it is at least 250 bytes shorter than its source.
    if (normalBits / 8 + 1284 >= sourceSize && variationBits / 8 + 1284 >= sourceSize) {
        return NonCompression;
    }
    return normalBits <= variationBits ? Normal : Variation;
}

void ReportRateAndClose(FileHandle* input, FileHandle* output, int64_t sourceSize)
{
    Must(ConsoleText("Taux : "), sitePackRateLabel);
    int64_t archiveSize = 0;
    int64_t measuredSize = 0;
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
    header.sourceSize = *sourceSize > INT32_MAX ? 0 : static_cast<int32_t>(*sourceSize);
    return true;
}

bool CreateArchive(const FileName& destination, PackMethod method, FileHandle* input, FileHandle* output)
{
    Must(SetPosition(*input, 0), sitePackRewind);
    if (!CreateDestination(destination, *input, output)) {
        ReportLine("Error : can't create ", destination, " !", sitePackCantCreate);
        CloseFile(input);
        return false;
    }
    ReportText(MethodLine(method), sitePackUsing);
    std::memcpy(header.signature, archiveSignature, 4);
    header.method = method;
    Must(WriteArchiveHead(*output, header));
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
    MeasureSource(input, &measure);
    static CodeTable normalCodes;
    static CodeTable variationCodes;
    const int64_t normalBits = CodesFor(measure.normalCounts, &normalCodes);
    ReportText("Trying variation method...", sitePackTryingVariation);
    const int64_t variationBits = CodesFor(measure.variationCounts, &variationCodes);

    const PackMethod method = ChooseMethod(sourceSize, normalBits, variationBits);
    header.counts = method == Normal ? measure.normalCounts : measure.variationCounts;
    // The code table keeps the chosen model's codes, as the reference leaves it.
    codeTable = method == Normal ? normalCodes : variationCodes;
    const CodeTable& codes = codeTable;

    FileHandle output;
    if (!CreateArchive(destination, method, &input, &output)) return;
    Must(WriteArchiveData(input, output, header, codes, GaugeProgress()));
    Must(ConsoleLineEnd(), sitePackGaugeEnd);

    ReportRateAndClose(&input, &output, sourceSize);
}
