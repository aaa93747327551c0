// Level 2 as the level-2 hooks of a transport stack of the core.
// Install with KtlSetLevel2(Ktl2CoreOps()) (every stack opened afterwards) or
// KtlStackSetLevel2(stack, Ktl2CoreOps()) before KtlOpen.
#pragma once

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_stack.hpp"

const KtlLevel2Ops* Ktl2CoreOps();
// The level 2 of an open stack (null before KtlOpen or without these hooks).
Ktl2Stack* Ktl2Of(KtlStack* stack);
