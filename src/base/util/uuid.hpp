// Random identifiers.
#pragma once

#include <string>

// A new random UUID (version 4, RFC 4122 variant) from the system's random
// source, as 36 lower-case characters grouped 8-4-4-4-12.
std::string GenerateUUID();
