// Fixed values of the KyXml configuration engine, decided once, here.
//
// Files written with one choice of the keys below are readable only with the
// same choice, so they must never change for an installation. The three keys
// are built-in defaults: a root-only settings file can replace them (see
// kyxml_keys.hpp).
//
// Protected values are obfuscation, not security: the keys are fixed (or
// readable by whoever can read the settings file and the program), and DES
// with an 8-byte key is far too weak to keep a determined reader out. They
// keep passwords off a casual look at host.xml, nothing more.
#pragma once

#include "platform/paths.hpp"
#include <cstddef>
#include <cstdint>

namespace kyxml {

// Pad pattern of the value key: an 8-byte buffer pre-filled with this before
// the first 8 bytes of a key text are laid over it. With no key text at all
// (host.xml is stored that way) this pattern is the value key.
constexpr unsigned char kDefaultValueKeyPad[8] = {0x5A, 0x65, 0x4C, 0x76, 0x6F, 0x21, 0x37, 0x2B};

// Default value key: its first four bytes, as a little-endian word, guard the
// mask word of scheme-2 values; it is also the DES key of the scheme-2
// routines when they are handed no key at all.
constexpr unsigned char kDefaultDefaultValueKey[8] = {0x3C, 0x91, 0x5E, 0xA7,
                                                      0x12, 0xD4, 0x6B, 0xF0};

// Doctype key: enciphers the random file key into the doctype line's key
// block. It is the 8-character text of four byte constants, each written as
// two lower-case hexadecimal digits ("7a31c45e").
constexpr unsigned char kDefaultDoctypeKeyBytes[4] = {0x7A, 0x31, 0xC4, 0x5E};

// Stands in for a body checksum that comes out as 0.
constexpr std::uint32_t kChecksumSubstitute = 0x5A3C96E1u;

// Root-only settings file that may replace the three keys above (absent: the
// built-in defaults). Passed through platform::SystemPath.
constexpr const char* kKeySettingsPath = platform::kKeySettingsFile;

// Largest configuration file the loader reads; a store that would write more
// fails instead of producing a file that cannot be read back.
constexpr size_t kMaxFileSize = 131072;

// Results of the engine.
constexpr unsigned kOk = 0;
constexpr unsigned kFileUnreadable = 4;   // file missing, unreadable or too large
constexpr unsigned kOutOfMemory = 65537;  // also: nothing to store, text did not fit
constexpr unsigned kFileError = 65538;    // file could not be written (or would be too large)
constexpr unsigned kNoSuchTag = 65539;    // AddTag: the syntax has no such child
// A load that completed but dropped elements or attributes it could not
// take (unknown or misplaced tags, bad values, duplicate singletons): the
// document is incomplete, so callers must not store it back unchecked.
constexpr unsigned kLoadDroppedContent = 65540;

// The first line shared by all four string formats (its first 35 bytes).
constexpr size_t kFirstLineCommonBytes = 35;

// Build text of the doctype line.
constexpr const char kDoctypeBuildText[] = "13.09 (2026166)";

}  // namespace kyxml
