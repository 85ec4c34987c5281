// Random request bytes against the driver's request router: one machine with the real driver and two started
// cards on a virtual kernel lives for the whole run; every input is a short script of opens, device controls,
// reads, writes, closes and clock advances on the driver's devices (see fuzz_script.h). Beyond "no crash" (the
// sanitizers and the kernel stand-in's rule checker abort on misuse), every answer is checked for what the
// I/O manager and the card protocol promise the caller; after every input the pool must hold per tag what it
// held before the input, and the machine's stop report at exit must show no pool block left behind.
#include "fuzz/fuzz_machine.h"
#include "fuzz/fuzz_script.h"
#include "fuzz/request_checks.h"

#include "driver/core/context/driver_globals.h"
#include "driver/core/entry/card_start.h"
#include "driver/testing/meter_bookkeeping.h"
#include "shared/meter_block.h"
#include "driver/platform/io/interface_table.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_requests.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/portcls/ks.h"
#include "host/machine.h"
#include "shared/asio_wire.h"
#include "shared/ioctl_codes.h"
#include "driver/platform/mm/user_mapping.h"
#include "shared/transfer_records.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using corvelmk::fuzz::Op;
using corvelmk::fuzz::ScriptReader;

// The boards of the run: two, so card 0 and card 1 both exist and their handlers share the buckets.
constexpr const char* kBoards[] = {"4444:09", "4448:0A"};
constexpr std::size_t kMaxOpenFiles = 4;
// Every open ends in a cleanup that saves the card's settings to the registry, the dearest step of an input.
constexpr std::size_t kMaxOpensPerInput = 8;
constexpr std::size_t kMaxOpsPerInput = 64;
// Virtual time an input may use before its remaining ops are dropped. Time costs real work (timer DPCs, the
// boards' DMA and interrupts, a group restart's start polls), so this keeps every input cheap.
constexpr cvclock::Nanos kVirtualTimeBudget = 300 * cvclock::kMillisecond;

// What an open picks from (see TargetPath): per card, the card interface link without its reference.
struct RouterMachine {
    corvelmk::fuzz::FuzzMachine* base = nullptr;
    std::vector<std::string> interfaceBases;
    // Per card, the wave filters' interface links: audio, render and capture category.
    std::vector<std::array<std::vector<std::string>, 3>> filterLinks;
    cvhost::Machine& machine() const { return *base->machine; }
};

[[noreturn]] void Fail(const std::string& message) { corvelmk::fuzz::Fail("request_router_fuzz", message); }

RouterMachine& Machine() {
    static RouterMachine* made = nullptr;
    if (made != nullptr) return *made;
    made = new RouterMachine;
    made->base = &corvelmk::fuzz::StartFuzzMachine("request_router_fuzz", kBoards);
    for (const int slot : made->base->slots) {
        const auto links = made->machine().Kernel().io().interfaces().links(corvelmk::kCardInterfaceClass,
                                                                           made->machine().PdoIn(slot), false);
        if (links.empty()) Fail("the board in slot " + std::to_string(slot) + " has no card interface");
        made->interfaceBases.push_back(links.front().substr(0, links.front().rfind('\\')));
        std::array<std::vector<std::string>, 3> filters;
        const GUID* categories[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE};
        for (int c = 0; c < 3; ++c) {
            filters[c] = made->machine().Kernel().io().interfaces().links(*categories[c], made->machine().PdoIn(slot),
                                                                          false);
            if (filters[c].empty()) Fail("the board in slot " + std::to_string(slot) + " has no wave filter");
        }
        made->filterLinks.push_back(std::move(filters));
    }
    return *made;
}

// The device an open names: the card control devices, the card interface (as a driver file, with the reference
// in another case, with something else after it, or with nothing: those go to PortCls), the Sys and the Asio
// device.
std::string TargetPath(const RouterMachine& m, std::uint8_t target, std::uint8_t variant) {
    const std::string& base = m.interfaceBases[variant % m.interfaceBases.size()];
    if (target % 16 >= 8) {
        const auto& filters = m.filterLinks[variant % m.filterLinks.size()][(variant / 2) % 3];
        return filters[(target % 16 - 8) % filters.size()];
    }
    switch (target % 8) {
        case 0: return "\\DosDevices\\corvelmkCrd000";
        case 1: return "\\DosDevices\\corvelmkCrd001";
        case 2: return base + "\\{8AABA140-29B9-407a-B57B-E27237A831E4}";
        case 3: return base + "\\{8aaba140-29b9-407A-b57b-e27237a831e4}";
        case 4: return base + "\\{8AABA140-29B9-407a-B57B-E27237A831E4}x";
        case 5: return base;
        case 6: return "\\DosDevices\\corvelmkSys000";
        default: return "\\DosDevices\\corvelmkAsio000";
    }
}

struct OpenFile {
    PFILE_OBJECT file = nullptr;
    corvelmk::fuzz::DeviceKind kind = corvelmk::fuzz::DeviceKind::Other;
    std::string path;
    ULONG processId = 0;
    // Asio files: the handle of the file's client and its shared info block, from their answers.
    std::uint64_t asioHandle = 0;
    std::uint64_t asioInfo = 0;
};

corvelmk::fuzz::DeviceKind KindOf(std::uint8_t target) {
    if (target % 16 >= 8) return corvelmk::fuzz::DeviceKind::KsFilter;
    switch (target % 8) {
        case 0:
        case 1: return corvelmk::fuzz::DeviceKind::CardControl;
        case 2:
        case 3: return corvelmk::fuzz::DeviceKind::DriverFile;
        case 6: return corvelmk::fuzz::DeviceKind::Sys;
        case 7: return corvelmk::fuzz::DeviceKind::Asio;
        default: return corvelmk::fuzz::DeviceKind::Other;
    }
}

// CORVELMK_FUZZ_TRACE=1 prints every request of an input and its answer, to read a reproducer.
bool Tracing() {
    static const bool tracing = std::getenv("CORVELMK_FUZZ_TRACE") != nullptr;
    return tracing;
}

class Session {
public:
    explicit Session(RouterMachine& m) : m_(m) {}

    void Run(ScriptReader& script) {
        cvkernel::Kernel& kernel = m_.machine().Kernel();
        const cvclock::Nanos start = kernel.now();
        const corvelmk::fuzz::PoolHeld before = corvelmk::fuzz::Held(kernel.pool());
        for (std::size_t n = 0; n < kMaxOpsPerInput && !script.Done(); ++n) {
            if (kernel.now() - start > kVirtualTimeBudget) break;
            const Op op = script.NextOp();
            switch (op.kind) {
                case Op::Kind::Open: Open(op); break;
                case Op::Kind::Close: Close(op.slot); break;
                case Op::Kind::DeviceControl: Control(op); break;
                case Op::Kind::Read: Read(op); break;
                case Op::Kind::Write: Write(op); break;
                case Op::Kind::Advance: kernel.advanceBy(op.advance); break;
                case Op::Kind::MeterEcho: MeterEcho(op); break;
                case Op::Kind::KsProperty: KsProperty(op); break;
                case Op::Kind::PinCreate: PinCreate(op); break;
            }
        }
        // Nothing of this input stays open for the next one; cleanup ends whatever is still pending.
        while (!files_.empty()) Close(0);
        for (const Submitted& request : submitted_) {
            if (!request.pending->done()) Fail("a request is still pending after its file was closed");
            if (Tracing()) Trace(request);
            corvelmk::fuzz::CheckAnswer(request.sent, request.pending->result());
        }
        FreeBuffersLeft();
        CheckMeterBookkeeping();
        corvelmk::fuzz::CheckPoolAfterInput("request_router_fuzz", before, corvelmk::fuzz::Held(kernel.pool()));
        if (Tracing()) {
            std::fprintf(stderr, "virtual time used: %lld us\n", static_cast<long long>((kernel.now() - start) / 1000));
        }
    }

private:
    struct Submitted {
        corvelmk::fuzz::SentRequest sent;
        std::shared_ptr<cvkernel::PendingRequest> pending;
        std::string path;  // of the device it went to
    };

    // The one thing the driver legitimately keeps after a caller's files are closed: a DMA buffer the caller
    // allocated (tag UNIU, with its adapter and common buffer from the platform, DmaA and DmaC) stays listed on
    // its card until the caller frees it or the card goes (driver/core/control/dma_buffer_requests.h), as a
    // caller may hand the buffer's record on. Every buffer an input was given is freed here as that caller would:
    // through the same device, as the process the record names. One the input already freed is refused, and
    // changes nothing.
    void FreeBuffersLeft() {
        for (const Submitted& request : submitted_) {
            const cvkernel::RequestResult& result = request.pending->result();
            if (request.sent.code != cvwire::kIoctlDmaBufferAlloc || !NT_SUCCESS(result.status) ||
                result.information != cvwire::kBufferRecordSize) {
                continue;
            }
            const std::span<const UCHAR> record(result.output.data(), cvwire::kBufferRecordSize);
            const std::optional<cvwire::BufferRecord> decoded = cvwire::DecodeBufferRecord(record);
            if (!decoded) Fail("a DMA buffer record returned by the card does not decode");
            cvkernel::Requestor requestor;
            requestor.processId = static_cast<ULONG>(decoded->processRef);
            PFILE_OBJECT file = nullptr;
            const NTSTATUS opened = cvkernel::OpenFile(request.path, requestor, &file);
            if (!NT_SUCCESS(opened)) Fail(request.path + " did not open again to free a DMA buffer");
            const auto freed = cvkernel::SubmitDeviceControl(file, cvwire::kIoctlDmaBufferFree, record, {});
            (void)cvkernel::CloseFile(file);
            if (!freed->done()) Fail("freeing a DMA buffer is still pending after its file was closed");
            if (Tracing()) {
                std::fprintf(stderr, "free DMA buffer left by the input -> status 0x%08X\n",
                             static_cast<unsigned>(freed->result().status));
            }
        }
    }

    void Open(const Op& op) {
        if (files_.size() >= kMaxOpenFiles || opens_ >= kMaxOpensPerInput) return;
        ++opens_;
        const std::string path = TargetPath(m_, op.target, op.variant);
        cvkernel::Requestor requestor;
        requestor.processId = 100 + op.variant % 4;
        PFILE_OBJECT file = nullptr;
        const NTSTATUS status = cvkernel::OpenFile(path, requestor, &file);
        if (Tracing()) std::fprintf(stderr, "open %s -> status 0x%08X\n", path.c_str(), static_cast<unsigned>(status));
        corvelmk::fuzz::CheckOpen(KindOf(op.target), path, status);
        if (NT_SUCCESS(status)) files_.push_back({file, KindOf(op.target), path, requestor.processId});
    }

    void Close(std::size_t slot) {
        if (files_.empty()) return;
        const auto at = files_.begin() + static_cast<std::ptrdiff_t>(slot % files_.size());
        // The cleanup's status is the driver's business (a card saves its settings); the close itself must end,
        // and the meter slots the file took are given back.
        const PFILE_OBJECT file = at->file;
        (void)cvkernel::CloseFile(file);
        files_.erase(at);
        for (corvelmk::CardInstance* card = corvelmk::g_driver != nullptr ? corvelmk::g_driver->cardList : nullptr;
             card != nullptr; card = card->next) {
            if (card->context != nullptr && corvelmk::testing::OwnsMeterSlots(*card->context, file)) {
                Fail("card " + std::to_string(card->cardNumber) + ": a closed file still owns meter slots");
            }
        }
    }

    OpenFile* FileAt(std::size_t slot) { return files_.empty() ? nullptr : &files_[slot % files_.size()]; }

    void Control(const Op& op) {
        OpenFile* f = FileAt(op.slot);
        if (f == nullptr) return;
        std::vector<UCHAR> input = op.data;
        if (f->kind == corvelmk::fuzz::DeviceKind::Asio) FillAsioInput(*f, op.asioFill, input);
        corvelmk::fuzz::SentRequest sent{f->kind, op.code, op.outputLength, static_cast<std::uint32_t>(input.size())};
        std::vector<UCHAR> output(op.outputLength, corvelmk::fuzz::kSentinel);
        auto pending = cvkernel::SubmitDeviceControl(f->file, op.code, input, std::move(output));
        KeepMeterAnswer(op.code, *pending);
        if (f->kind == corvelmk::fuzz::DeviceKind::Asio) KeepAsioAnswer(*f, op.code, *pending);
        submitted_.push_back({sent, std::move(pending), f->path});
    }

    static void Put64(std::vector<UCHAR>& bytes, std::size_t at, std::uint64_t value) {
        for (int i = 0; i < 8 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<UCHAR>(value >> (8 * i));
    }

    // Handles and addresses the driver gave out in this input, where the script asks for them: random bytes
    // alone would never name a client or a channel.
    void FillAsioInput(const OpenFile& f, std::uint8_t fill, std::vector<UCHAR>& input) {
        if ((fill & corvelmk::fuzz::kAsioFillHandle) != 0) Put64(input, 0, f.asioHandle);
        if ((fill & corvelmk::fuzz::kAsioFillOtherHandle) != 0) {
            for (const OpenFile& other : files_) {
                if (&other != &f && other.asioHandle != 0) Put64(input, 0, other.asioHandle);
            }
        }
        if ((fill & corvelmk::fuzz::kAsioFillInfoAddress) != 0) Put64(input, 8, f.asioInfo);
        if ((fill & corvelmk::fuzz::kAsioFillChannels) != 0 && input.size() >= 40) {
            const std::size_t count = input[36] % (channelHandles_.size() + 1);
            for (std::size_t i = 0; i < count && 40 + 4 * i + 4 <= input.size(); ++i) {
                const std::uint32_t handle = channelHandles_[i];
                for (int b = 0; b < 4; ++b) input[40 + 4 * i + b] = static_cast<UCHAR>(handle >> (8 * b));
            }
        }
    }

    // The client handle of an open (command 0) and the channel handles of a shared info block (command 2).
    void KeepAsioAnswer(OpenFile& f, std::uint32_t code, cvkernel::PendingRequest& pending) {
        if (!pending.done()) return;
        const cvkernel::RequestResult& result = pending.result();
        const std::uint32_t command = cvwire::AsioCommandOf(code);
        if (!NT_SUCCESS(result.status) || result.information < 8 || result.output.size() < 8) return;
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = value << 8 | result.output[i];
        if (command == cvwire::asio::kOpen) f.asioHandle = value;
        if (command != cvwire::asio::kMapSharedInfo) return;
        f.asioInfo = value;
        UCHAR header[8] = {};
        if (!NT_SUCCESS(MmCopyFromProcess(f.processId, value, header, sizeof header))) {
            Fail("a shared info block the driver mapped cannot be read in its process");
        }
        const std::uint32_t entries = (header[0] | header[1] << 8) + (header[4] | header[5] << 8);
        channelHandles_.clear();
        for (std::uint32_t i = 0; i < entries && i < 256; ++i) {
            UCHAR handle[4] = {};
            const std::uint64_t at = value + cvwire::asio::shared_info::BlockSize(i, 0) + cvwire::asio::shared_info::kEntryHandle;
            if (!NT_SUCCESS(MmCopyFromProcess(f.processId, at, handle, sizeof handle))) Fail("a shared info entry is unreadable");
            channelHandles_.push_back(handle[0] | handle[1] << 8 | handle[2] << 16 | static_cast<std::uint32_t>(handle[3]) << 24);
        }
    }

    // The meter blocks a card answered carry its references; sent back (to the same card, to the other one, or
    // changed) they must find the subscriptions they name and nothing else.
    void MeterEcho(const Op& op) {
        const OpenFile* f = FileAt(op.slot);
        if (f == nullptr) return;
        std::vector<UCHAR> block = lastMeterBlock_;
        for (const auto& [offset, bits] : op.edits) block[offset] ^= bits;
        corvelmk::fuzz::SentRequest sent{f->kind, op.code, cvwire::kMeterBlockSize, cvwire::kMeterBlockSize};
        auto pending = cvkernel::SubmitDeviceControl(f->file, op.code, block, std::vector<UCHAR>(block));
        KeepMeterAnswer(op.code, *pending);
        submitted_.push_back({sent, std::move(pending), f->path});
    }

    // A property request on any file (the KS files answer it; the others refuse the code); a set's value is the
    // start of the output buffer.
    void KsProperty(const Op& op) {
        const OpenFile* f = FileAt(op.slot);
        if (f == nullptr) return;
        corvelmk::fuzz::SentRequest sent{f->kind, op.code, op.outputLength, static_cast<std::uint32_t>(op.data.size())};
        sent.ksFlags = op.ksFlags;
        std::vector<UCHAR> output(op.outputLength, corvelmk::fuzz::kSentinel);
        for (std::size_t i = 0; i < op.value.size() && i < output.size(); ++i) output[i] = op.value[i];
        sent.valueBytes = static_cast<std::uint32_t>(std::min(op.value.size(), output.size()));
        submitted_.push_back({sent, cvkernel::SubmitDeviceControl(f->file, op.code, op.data, std::move(output)), f->path});
    }

    // A pin created on an open file (mostly a filter's): the name is KSSTRING_Pin, a
    // backslash, then the script's KSPIN_CONNECT and data format.
    void PinCreate(const Op& op) {
        const OpenFile* f = FileAt(op.slot);
        if (f == nullptr || files_.size() >= kMaxOpenFiles || opens_ >= kMaxOpensPerInput) return;
        ++opens_;
        std::vector<UCHAR> name(reinterpret_cast<const UCHAR*>(KSSTRING_Pin),
                                reinterpret_cast<const UCHAR*>(KSSTRING_Pin) + sizeof(KSSTRING_Pin) - sizeof(char16_t));
        name.push_back('\\');
        name.push_back(0);
        name.insert(name.end(), op.data.begin(), op.data.end());
        if (name.size() % 2 != 0) name.push_back(0);
        PFILE_OBJECT pin = nullptr;
        const NTSTATUS status = cvkernel::OpenRelatedFile(f->file, name, cvkernel::Requestor{}, &pin);
        if (Tracing()) std::fprintf(stderr, "pin create on %s -> status 0x%08X\n", f->path.c_str(), static_cast<unsigned>(status));
        // On a device other than a filter the related create is that device's own open (the card devices take
        // any name); its file is then one more of that device's.
        if (NT_SUCCESS(status)) {
            const bool filter = f->kind == corvelmk::fuzz::DeviceKind::KsFilter;
            files_.push_back({pin, filter ? corvelmk::fuzz::DeviceKind::KsPin : f->kind, f->path + "\\pin"});
        }
    }

    void KeepMeterAnswer(std::uint32_t code, cvkernel::PendingRequest& pending) {
        if (code != cvwire::kIoctlMeterAttach && code != cvwire::kIoctlMeterRead && code != cvwire::kIoctlMeterRelease) {
            return;
        }
        if (!pending.done()) return;
        const cvkernel::RequestResult& result = pending.result();
        if (NT_SUCCESS(result.status) && result.information == cvwire::kMeterBlockSize) {
            lastMeterBlock_.assign(result.output.begin(), result.output.begin() + cvwire::kMeterBlockSize);
        }
    }

    static void CheckMeterBookkeeping() {
        for (corvelmk::CardInstance* card = corvelmk::g_driver != nullptr ? corvelmk::g_driver->cardList : nullptr;
             card != nullptr; card = card->next) {
            if (card->context == nullptr) continue;
            const std::string fault = corvelmk::testing::MeterBookkeepingFault(*card->context);
            if (!fault.empty()) Fail("card " + std::to_string(card->cardNumber) + ": " + fault);
        }
    }

    void Read(const Op& op) {
        const OpenFile* f = FileAt(op.slot);
        if (f == nullptr) return;
        corvelmk::fuzz::SentRequest sent{f->kind, 0, op.outputLength, 0, corvelmk::fuzz::Major::Read};
        submitted_.push_back({sent, cvkernel::SubmitRead(f->file, op.outputLength), f->path});
    }

    void Write(const Op& op) {
        const OpenFile* f = FileAt(op.slot);
        if (f == nullptr) return;
        corvelmk::fuzz::SentRequest sent{f->kind, 0, 0, 0, corvelmk::fuzz::Major::Write};
        submitted_.push_back({sent, cvkernel::SubmitWrite(f->file, op.data), f->path});
    }

    static void Trace(const Submitted& request) {
        const cvkernel::RequestResult& result = request.pending->result();
        std::fprintf(stderr, "major %d kind %d code 0x%08X out %u -> status 0x%08X bytes %zu:",
                     static_cast<int>(request.sent.major), static_cast<int>(request.sent.kind), request.sent.code,
                     request.sent.outputLength, static_cast<unsigned>(result.status),
                     static_cast<std::size_t>(result.information));
        for (std::size_t i = 0; i < result.information && i < 16 && i < result.output.size(); ++i) {
            std::fprintf(stderr, " %02X", result.output[i]);
        }
        std::fprintf(stderr, "\n");
    }

    RouterMachine& m_;
    std::vector<OpenFile> files_;
    std::size_t opens_ = 0;
    std::vector<Submitted> submitted_;
    std::vector<std::uint32_t> channelHandles_;
    std::vector<UCHAR> lastMeterBlock_ = std::vector<UCHAR>(cvwire::kMeterBlockSize, 0);
};

}  // namespace

// The machine comes up before the first input, so its start is not counted against an input's time limit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    (void)Machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RouterMachine& m = Machine();
    ScriptReader script({data, size});
    Session(m).Run(script);
    return 0;
}
