// Random .reg text against the registry's import. Beyond "no crash": a refused import leaves the registry as it
// was, and an accepted one round-trips: its export, imported into a fresh registry, exports to the same text.
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "reg_import_fuzz: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// A fresh registry in its own file; the folder goes with the returned holder.
struct FreshRegistry {
    cvtest::TempDir dir;
    std::unique_ptr<cvreg::Registry> registry;

    FreshRegistry() {
        std::string error;
        // A throwaway database of this process alone: no syncs, no file locks per operation.
        registry = cvreg::Registry::open(dir / "registry.db", error, cvreg::Registry::Mode::Scratch);
        if (!registry) Fail("cannot open a registry: " + error);
    }

    std::string Export() {
        std::string text;
        if (const cvreg::Status s = registry->exportText("", text); s != cvreg::Status::Ok) {
            Fail(std::string("export failed: ") + cvreg::statusText(s));
        }
        return text;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FreshRegistry first;
    const std::string before = first.Export();
    const cvreg::ImportResult imported = first.registry->importText(text);
    const std::string after = first.Export();
    if (imported.status != cvreg::Status::Ok) {
        if (after != before) Fail("a refused import changed the registry");
        return 0;
    }
    FreshRegistry second;
    const cvreg::ImportResult again = second.registry->importText(after);
    if (again.status != cvreg::Status::Ok) {
        Fail("the export of an accepted import is refused: " + std::string(cvreg::statusText(again.status)) +
             "\n--- export ---\n" + after);
    }
    const std::string roundTrip = second.Export();
    if (roundTrip != after) Fail("export -> import -> export differs\n--- first ---\n" + after + "\n--- second ---\n" + roundTrip);
    return 0;
}
