// What every registry call does before it reaches the store: the level check, the store the kernel is
// attached to, key handles, names and kernel paths, and the store's results as NTSTATUS.
#pragma once

#include "driver/platform/base/status.h"
#include "driver/platform/base/types.h"
#include "os/registry/registry.h"

#include <string>

namespace cvkernel {

class Kernel;

NTSTATUS StatusOfStore(cvreg::Status status);

// The registry call's common prologue: PASSIVE_LEVEL and an attached store. On success `store` is set.
NTSTATUS BeginRegistryCall(Kernel& kernel, const char* call, cvreg::Registry*& store);

// The store key behind an open key handle.
NTSTATUS KeyOfHandle(Kernel& kernel, HANDLE handle, cvreg::Key& key);
// A new kernel handle for a key.
HANDLE InsertKeyHandle(Kernel& kernel, cvreg::Key key);

// A counted name as UTF-8; null or empty is the empty name.
NTSTATUS NameOf(PCUNICODE_STRING name, std::string& out);

// Opens (or with `create`, creates) the key that object attributes name: a path below the root directory's
// key, or an absolute kernel path.
NTSTATUS OpenKeyByAttributes(Kernel& kernel, cvreg::Registry& store, POBJECT_ATTRIBUTES attributes, bool create,
                             const cvreg::CreateOptions& options, cvreg::Key& key, cvreg::Disposition* disposition);

}  // namespace cvkernel
