// The transport core's trace lines: a text, or a text formatted with one
// number, written at trace severity for the transport module.
#pragma once

#include "ktl/core/ktl_types.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace ktllog {

constexpr u32 M = K3LOG_MOD_KTL;
inline void Log(const char* t) {
  K3HlpWriteLog(M, K3LOG_SEV_TRACE, t);
}
inline void LogU(const char* f, u32 v) {
  K3HlpWriteLogU32(M, K3LOG_SEV_TRACE, f, v);
}

}  // namespace ktllog
