// The level-2 hooks of a transport stack with level 3 on top: level 2
// (Ktl2CoreOps) plus the stream table, the K3 services, the sub-net nets and
// the name-server client. Install with KtlSetLevel2(Ktl3CoreOps()) or
// KtlStackSetLevel2(stack, Ktl3CoreOps()) before KtlOpen.
#pragma once

#include "ktl/core/ktl_stack.hpp"

const KtlLevel2Ops* Ktl3CoreOps();
