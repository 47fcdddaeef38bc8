// Reads and sets the selected pattern's Pressure through the Property Editor.
#pragma once

#include "sarnet_pattern_properties_export.h"

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

// Both answer compact JSON in a per-thread buffer of their own, valid until the
// same function is called again on the same thread. Never free it. GUI thread only.
SARNET_PATTERN_PROPERTIES_EXPORT const char* sarnet_pattern_pressure(
    const char* expected_name, bool write, double pressure);
SARNET_PATTERN_PROPERTIES_EXPORT const char* sarnet_pattern_property_probe(void);

#ifdef __cplusplus
}
#endif
