// Reads and sets the selected pattern's Pressure through the Property Editor.
#pragma once

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

// Both answer compact JSON in a per-thread buffer of their own, valid until the
// same function is called again on the same thread. Never free it. GUI thread only.
__attribute__((visibility("default"))) const char* sarnet_pattern_pressure(
    const char* expected_name, bool write, double pressure);
__attribute__((visibility("default"))) const char* sarnet_pattern_property_probe(void);

#ifdef __cplusplus
}
#endif
