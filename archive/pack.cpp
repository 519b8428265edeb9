#include "archive/pack.h"

#include <cstring>

#include "archive/archive_header.h"
#include "archive/buffers.h"
#include "archive/destination.h"
#include "archive/encoder.h"
#include "archive/gauge.h"
#include "archive/rate.h"
#include "archive/report.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"

namespace {
constexpr uint16_t packModule = 0x0002;
constexpr Site siteCantOpen = MakeSite(packModule, 0x0001);
constexpr Site siteSourceSize = MakeSite(packModule, 0x0002);
constexpr Site siteTryingNormal = MakeSite(packModule, 0x0003);
constexpr Site siteTryingVariation = MakeSite(packModule, 0x0004);
constexpr Site siteRewind = MakeSite(packModule, 0x0005);
constexpr Site siteCantCreate = MakeSite(packModule, 0x0006);
constexpr Site siteUsing = MakeSite(packModule, 0x0007);
constexpr Site siteHead = MakeSite(packModule, 0x0008);
constexpr Site siteCountsAndSize = MakeSite(packModule, 0x0009);
constexpr Site siteReadBlock = MakeSite(packModule, 0x000A);
constexpr Site siteStoreBlock = MakeSite(packModule, 0x000B);
constexpr Site siteGaugeEnd = MakeSite(packModule, 0x000C);
constexpr Site siteRateLabel = MakeSite(packModule, 0x000D);
constexpr Site siteDestinationSize = MakeSite(packModule, 0x000E);
constexpr Site siteMeasuredSourceSize = MakeSite(packModule, 0x000F);
constexpr Site siteRate = MakeSite(packModule, 0x0010);
constexpr Site siteCloseSource = MakeSite(packModule, 0x0011);
constexpr Site siteCloseDestination = MakeSite(packModule, 0x0012);

// Untested, like the dialogue's own writes.
void PlainLine(const char* before, const FileName& name)
{
    ConsoleText(before);
    ConsoleWrite(name.text, name.length);
    ConsoleLineEnd();
}

const char* MethodLine(PackMethod method)
{
    switch (method) {
    case Normal: return "Using normal method...";
    case Variation: return "Using variation method...";
    default: return "Using non-compression method...";
    }
}
} // namespace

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

void Pack(FileName source, FileName destination)
{
    ConsoleText("Packing...");
    ConsoleLineEnd();
    PlainLine("Source      : ", source);
    PlainLine("Destination : ", destination);

    FileHandle input;
    if (OpenSource(source, &input) != 0) {
        ReportLine("Error : can't open ", source, " !", siteCantOpen);
        return;
    }
    int64_t sourceSize = 0;
    Must(FileSize(input, &sourceSize), siteSourceSize);
    header.sourceSize = sourceSize > INT32_MAX ? 0 : static_cast<int32_t>(sourceSize);

    ReportText("Trying normal method...", siteTryingNormal);
    CountSymbols(Normal, input, header.counts, InBuffer, BufferSize);
    int64_t normalBits = CodedBits(header.counts, codeTable);
    CountTable savedCounts = header.counts;
    CodeTable savedCodes = codeTable;

    ReportText("Trying variation method...", siteTryingVariation);
    CountSymbols(Variation, input, header.counts, InBuffer, BufferSize);
    int64_t variationBits = CodedBits(header.counts, codeTable);

    PackMethod method = ChooseMethod(sourceSize, normalBits, variationBits);
    if (method == Normal) {
        header.counts = savedCounts;
        codeTable = savedCodes;
    }

    Must(SetPosition(input, 0), siteRewind);
    FileHandle output;
    if (!CreateDestination(destination, input, &output)) {
        ReportLine("Error : can't create ", destination, " !", siteCantCreate);
        CloseFile(&input);
        return;
    }
    ReportText(MethodLine(method), siteUsing);

    std::memcpy(header.signature, archiveSignature, 4);
    header.method = method;
    uint8_t head[headSize];
    EncodeHead(header, head);
    Must(WriteBytes(output, head, headSize), siteHead);
    if (method != NonCompression) {
        uint8_t countsAndSize[countsAndSizeSize];
        EncodeCountsAndSize(header, countsAndSize);
        Must(WriteBytes(output, countsAndSize, countsAndSizeSize), siteCountsAndSize);
    }

    StartGauge();
    StartEncoding();
    do {
        Must(ReadBlock(input, InBuffer, BufferSize, &bytesRead), siteReadBlock);
        if (method == NonCompression) {
            Must(WriteBytes(output, InBuffer, bytesRead), siteStoreBlock);
        } else {
            EncodeBlock(method, InBuffer, bytesRead, output);
        }
        DrawGauge(input);
    } while (bytesRead == BufferSize);
    if (method != NonCompression) FinishEncoding(output);
    Must(ConsoleLineEnd(), siteGaugeEnd);

    Must(ConsoleText("Taux : "), siteRateLabel);
    int64_t archiveSize = 0;
    int64_t measuredSize = 0;
    if (sourceSize != 0) {
        Must(FileSize(output, &archiveSize), siteDestinationSize);
        Must(FileSize(input, &measuredSize), siteMeasuredSourceSize);
    }
    if (measuredSize == 0) {
        // An empty source has no rate (and a source emptied meanwhile no divisor).
        ReportText("N.S. !!!", siteRate);
    } else {
        char rate[48];
        FormatRate(archiveSize, measuredSize, rate);
        Must(ConsoleText(rate), siteRate);
        ReportText(" %", siteRate);
    }
    Must(CloseFile(&input), siteCloseSource);
    Must(CloseFile(&output), siteCloseDestination);
}
