// The call sites of the packer, the unpacker and the gauge: the locations of
// their fatal reports (SSSS:OOOO, listed in docs/errors.md). The reference
// passes and the engine share them, so a failure of the same call reports
// the same location whichever of them made it.
#pragma once

#include "platform/fatal.h"

// Packer.
constexpr Site sitePackCantOpen = MakeSite(packModule, 0x0001);
// Numbers are unique within one module only: 0x0002 also belongs to siteUnpackSourceLine and
// siteGaugePosition, and the module argument tells them apart.
constexpr Site sitePackSourceSize = MakeSite(packModule, 0x0002);
constexpr Site sitePackTryingNormal = MakeSite(packModule, 0x0003);
constexpr Site sitePackTryingVariation = MakeSite(packModule, 0x0004);
constexpr Site sitePackRewind = MakeSite(packModule, 0x0005);
constexpr Site sitePackCantCreate = MakeSite(packModule, 0x0006);
constexpr Site sitePackUsing = MakeSite(packModule, 0x0007);
constexpr Site sitePackHead = MakeSite(packModule, 0x0008);
constexpr Site sitePackCountsAndSize = MakeSite(packModule, 0x0009);
constexpr Site sitePackReadBlock = MakeSite(packModule, 0x000A);
constexpr Site sitePackStoreBlock = MakeSite(packModule, 0x000B);
constexpr Site sitePackGaugeEnd = MakeSite(packModule, 0x000C);
constexpr Site sitePackRateLabel = MakeSite(packModule, 0x000D);
constexpr Site sitePackDestinationSize = MakeSite(packModule, 0x000E);
constexpr Site sitePackMeasuredSourceSize = MakeSite(packModule, 0x000F);
constexpr Site sitePackRate = MakeSite(packModule, 0x0010);
constexpr Site sitePackCloseSource = MakeSite(packModule, 0x0011);
constexpr Site sitePackCloseDestination = MakeSite(packModule, 0x0012);
constexpr Site sitePackSourceChanged = MakeSite(packModule, 0x0013);
constexpr Site sitePackCutChanged = MakeSite(packModule, 0x0014);
// The packer's numbers jump here from 0x0014 to 0x0020, so a new site must not assume that the
// next number follows on from the line above.
constexpr Site sitePackFullBlock = MakeSite(packModule, 0x0020);
constexpr Site sitePackFinalPart = MakeSite(packModule, 0x0021);

// Unpacker.
constexpr Site siteUnpackUnpacking = MakeSite(unpackModule, 0x0001);
// ReportLine makes four console writes under the one site it is given, so a report from here names
// the line, not which part of it failed.
constexpr Site siteUnpackSourceLine = MakeSite(unpackModule, 0x0002);
constexpr Site siteUnpackDestinationLine = MakeSite(unpackModule, 0x0003);
// Marks a failed console write of the can't-open message. The failed open itself is not fatal: it
// is reported as text and the unpacker returns.
constexpr Site siteUnpackCantOpen = MakeSite(unpackModule, 0x0004);
// Covers the read of the first headSize bytes, so a file too short to hold a head ends here and
// not at siteUnpackNotValid.
constexpr Site siteUnpackReadHead = MakeSite(unpackModule, 0x0005);
// Like siteUnpackCantOpen, this belongs to writing the message. A rejected head is an ordinary
// return.
constexpr Site siteUnpackNotValid = MakeSite(unpackModule, 0x0006);
constexpr Site siteUnpackCloseRejected = MakeSite(unpackModule, 0x0007);
// Reached for coded archives only, since a non-compression archive has no counts read.
constexpr Site siteUnpackReadCounts = MakeSite(unpackModule, 0x0008);
// Belongs to writing the message, as above; the close of the archive that follows it is untested
// and has no site.
constexpr Site siteUnpackCantCreate = MakeSite(unpackModule, 0x0009);
constexpr Site siteUnpackReadBlock = MakeSite(unpackModule, 0x000A);
constexpr Site siteUnpackStoreBlock = MakeSite(unpackModule, 0x000B);
constexpr Site siteUnpackSetLength = MakeSite(unpackModule, 0x000C);
constexpr Site siteUnpackFixLength = MakeSite(unpackModule, 0x000D);
constexpr Site siteUnpackCloseArchive = MakeSite(unpackModule, 0x000E);
constexpr Site siteUnpackCloseDestination = MakeSite(unpackModule, 0x000F);
// Numbers do not follow the order of the calls: this line end comes after both closes, 0x000E and
// 0x000F, and before the damage message, 0x0011.
constexpr Site siteUnpackGaugeEnd = MakeSite(unpackModule, 0x0010);
constexpr Site siteUnpackDamaged = MakeSite(unpackModule, 0x0011);
constexpr Site siteUnpackDestinationKind = MakeSite(unpackModule, 0x0012);
constexpr Site siteUnpackArchiveSize = MakeSite(unpackModule, 0x0013);
// The unpacker's numbers jump as well, from 0x0013 to 0x0020.
constexpr Site siteUnpackFullBlock = MakeSite(unpackModule, 0x0020);
constexpr Site siteUnpackFinalPart = MakeSite(unpackModule, 0x0021);
constexpr Site siteUnpackZeroFill = MakeSite(unpackModule, 0x0022);

// Gauge.
constexpr Site siteGaugeStart = MakeSite(gaugeModule, 0x0001);
// The gauge counts from 0x0001 again under its own module.
constexpr Site siteGaugePosition = MakeSite(gaugeModule, 0x0002);
constexpr Site siteGaugeSize = MakeSite(gaugeModule, 0x0003);
constexpr Site siteGaugeRedraw = MakeSite(gaugeModule, 0x0004);
