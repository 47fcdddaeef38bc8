// The libFuzzer entry points of every fuzzer against the stand-in host.
#include "qt_fixture.h"

#include <cstdint>

namespace {
fuzz_fixture::Host* host = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_fixture::application();
    // Built here, not as a global: the fuzzer's target is defined in another file.
    static fuzz_fixture::Host instance(fuzz_fixture::target.canvas);
    host = &instance;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    host->window();
    fuzz_fixture::target.run(data, size);
    return 0;
}
