// Device I/O control codes of the driver's control devices, composed exactly as the Windows I/O manager composes
// them: device type in bits 16-31, required access in bits 14-15, function in bits 2-13, transfer method in
// bits 0-1. Every code is computed from its parts and checked against the value that clients already use.
#pragma once

#include <cstdint>

namespace cvwire {

// Transfer methods (how the I/O manager passes the buffers).
inline constexpr std::uint32_t kMethodBuffered = 0;
inline constexpr std::uint32_t kMethodInDirect = 1;
inline constexpr std::uint32_t kMethodOutDirect = 2;
inline constexpr std::uint32_t kMethodNeither = 3;

// Required access rights of the caller's handle.
inline constexpr std::uint32_t kFileAnyAccess = 0;
inline constexpr std::uint32_t kFileReadAccess = 1;
inline constexpr std::uint32_t kFileWriteAccess = 2;
inline constexpr std::uint32_t kFileReadWriteAccess = kFileReadAccess | kFileWriteAccess;

// Device types of the driver's own devices; the router serves every own device whose type lies in the range.
inline constexpr std::uint32_t kDeviceTypeSys = 0xC210;
inline constexpr std::uint32_t kDeviceTypeCard = 0xC211;
inline constexpr std::uint32_t kDeviceTypeAsio = 0xC216;
inline constexpr std::uint32_t kDeviceTypeOwnFirst = 0xC210;
inline constexpr std::uint32_t kDeviceTypeOwnLast = 0xC217;

constexpr std::uint32_t CtlCode(std::uint32_t deviceType, std::uint32_t function, std::uint32_t method,
                                std::uint32_t access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

constexpr std::uint32_t DeviceTypeOf(std::uint32_t code) { return code >> 16; }
constexpr std::uint32_t AccessOf(std::uint32_t code) { return (code >> 14) & 0x3; }
constexpr std::uint32_t FunctionOf(std::uint32_t code) { return (code >> 2) & 0xFFF; }
constexpr std::uint32_t MethodOf(std::uint32_t code) { return code & 0x3; }

// Every card request needs read and write access.
constexpr std::uint32_t CardCode(std::uint32_t function, std::uint32_t method) {
    return CtlCode(kDeviceTypeCard, function, method, kFileReadWriteAccess);
}

// Card control device and card interface (type 0xC211).
inline constexpr std::uint32_t kIoctlInterfaceVersion = CardCode(0x800, kMethodBuffered);
inline constexpr std::uint32_t kIoctlConfigurableQuery = CardCode(0x802, kMethodBuffered);
inline constexpr std::uint32_t kIoctlConfigurationRead = CardCode(0x803, kMethodBuffered);
inline constexpr std::uint32_t kIoctlConfigurationWrite = CardCode(0x804, kMethodBuffered);
inline constexpr std::uint32_t kIoctlRestartGroups = CardCode(0x808, kMethodBuffered);
inline constexpr std::uint32_t kIoctlDmaBufferAlloc = CardCode(0x809, kMethodBuffered);
inline constexpr std::uint32_t kIoctlDmaBufferFree = CardCode(0x80A, kMethodBuffered);
inline constexpr std::uint32_t kIoctlDmaBufferRead = CardCode(0x80B, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlDmaBufferWrite = CardCode(0x80C, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlWindowMap = CardCode(0x80D, kMethodBuffered);
inline constexpr std::uint32_t kIoctlWindowUnmap = CardCode(0x80E, kMethodBuffered);
inline constexpr std::uint32_t kIoctlParameterGet = CardCode(0x810, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlParameterSet = CardCode(0x811, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlCommandRead = CardCode(0x812, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlCommandWrite = CardCode(0x813, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlMeterUnsupported = CardCode(0x814, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlMeterRelease = CardCode(0x815, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlMeterRead = CardCode(0x816, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlMeterAttach = CardCode(0x817, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlCommandReadUnlocked = CardCode(0x818, kMethodOutDirect);
inline constexpr std::uint32_t kIoctlCommandWriteUnlocked = CardCode(0x819, kMethodOutDirect);

static_assert(kIoctlInterfaceVersion == 0xC211E000);
static_assert(kIoctlConfigurableQuery == 0xC211E008);
static_assert(kIoctlConfigurationRead == 0xC211E00C);
static_assert(kIoctlConfigurationWrite == 0xC211E010);
static_assert(kIoctlRestartGroups == 0xC211E020);
static_assert(kIoctlDmaBufferAlloc == 0xC211E024);
static_assert(kIoctlDmaBufferFree == 0xC211E028);
static_assert(kIoctlDmaBufferRead == 0xC211E02E);
static_assert(kIoctlDmaBufferWrite == 0xC211E032);
static_assert(kIoctlWindowMap == 0xC211E034);
static_assert(kIoctlWindowUnmap == 0xC211E038);
static_assert(kIoctlParameterGet == 0xC211E042);
static_assert(kIoctlParameterSet == 0xC211E046);
static_assert(kIoctlCommandRead == 0xC211E04A);
static_assert(kIoctlCommandWrite == 0xC211E04E);
static_assert(kIoctlMeterUnsupported == 0xC211E052);
static_assert(kIoctlMeterRelease == 0xC211E056);
static_assert(kIoctlMeterRead == 0xC211E05A);
static_assert(kIoctlMeterAttach == 0xC211E05E);
static_assert(kIoctlCommandReadUnlocked == 0xC211E062);
static_assert(kIoctlCommandWriteUnlocked == 0xC211E066);

// The ten codes 0xC211E042-0xC211E066 are answered by handlers that card contexts register; each code has a
// bucket of its own, numbered from the function.
inline constexpr std::uint32_t kHandlerBucketCount = 10;

constexpr bool IsHandlerCode(std::uint32_t code) {
    return DeviceTypeOf(code) == kDeviceTypeCard && AccessOf(code) == kFileReadWriteAccess &&
           MethodOf(code) == kMethodOutDirect && FunctionOf(code) >= 0x810 && FunctionOf(code) <= 0x819;
}

// Bucket 0-9 of a handler code; only meaningful when IsHandlerCode(code).
constexpr std::uint32_t HandlerBucketOf(std::uint32_t code) { return ((code >> 2) & 0x7FF) - 16; }

static_assert(IsHandlerCode(kIoctlParameterGet) && HandlerBucketOf(kIoctlParameterGet) == 0);
static_assert(IsHandlerCode(kIoctlCommandWriteUnlocked) && HandlerBucketOf(kIoctlCommandWriteUnlocked) == 9);
static_assert(!IsHandlerCode(kIoctlWindowUnmap));

// Asio control device (type 0xC216): the command number is the function minus 0x800. The driver accepts any
// method and access; the project's own clients use buffered transfer with read and write access.
inline constexpr std::uint32_t kAsioFunctionBase = 0x800;
inline constexpr std::uint32_t kAsioLastCommand = 28;

constexpr std::uint32_t AsioCode(std::uint32_t command) {
    return CtlCode(kDeviceTypeAsio, kAsioFunctionBase + command, kMethodBuffered, kFileReadWriteAccess);
}

// Command number carried by any code sent to the Asio device (above kAsioLastCommand: unknown command).
constexpr std::uint32_t AsioCommandOf(std::uint32_t code) { return FunctionOf(code) - kAsioFunctionBase; }

static_assert(AsioCode(0) == 0xC216E000);
static_assert(AsioCode(kAsioLastCommand) == 0xC216E070);
static_assert(AsioCommandOf(CtlCode(0x1234, 0x81C, kMethodNeither, kFileAnyAccess)) == 28);

}  // namespace cvwire
