// The file objects of filters and pins, and their property requests (internal to portcls/).
#pragma once

#include "driver/platform/portcls/wave_port.h"

namespace cvkernel {

enum class KsFileKind : ULONG { Filter = 1, Pin = 2 };

// A filter's or a pin's file context (FILE_OBJECT::FsContext; FsContext2 marks the file as PortCls').
struct KsFile {
    KsFileKind kind;
    WaveCyclicPort* port;  // referenced
    KsPin* pin;            // pins only, referenced
};

KsFile* NewKsFile(KsFileKind kind, WaveCyclicPort* port, KsPin* pin);
void FreeKsFile(KsFile* file);
void AttachKsFile(PFILE_OBJECT file, KsFile* ks);
void DetachKsFile(PFILE_OBJECT file);
// The file's context when the file is one of PortCls' filters or pins, else null.
KsFile* KsFileOf(PFILE_OBJECT file);

// IOCTL_KS_PROPERTY on a filter or pin file: the status and the bytes returned (or needed, with
// STATUS_BUFFER_OVERFLOW).
NTSTATUS HandleKsProperty(KsFile& file, PIRP irp, ULONG_PTR& information);

}  // namespace cvkernel
