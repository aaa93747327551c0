// Parameter entries of the public-key pool: adding descriptions, the cheat
// tables, the slot and assignment decisions with their task priorities, the
// fast generation, fast check and search tasks of an entry and what they
// report back. Used by the pool (kel_pk.cpp) and the tests.
//
// Functions marked "pool lock held" expect the caller to hold pool->lock;
// the others take it themselves.
#pragma once

#include <memory>

#include "ktl/kel/kel_pk.hpp"

constexpr u8 KEL0PK_PLACEHOLDER = 0;
constexpr u8 KEL0PK_PARAMS = 1;
constexpr u8 KEL0PK_SEARCH = 2;

// A zeroed entry buffer of alg holding n bytes of desc (the rest of the
// description zero) and the loaded mark; null when alg has no groups or the
// allocation failed. Buffers are made outside the pool lock.
std::unique_ptr<KEL0PkParam> KEL0PkPoolINewBuffer(const KelPkFuncs* alg, const u8* desc, u32 n,
                                                  u8 loaded);

// Pool lock held. Adds the description held by entryBuf with match level m
// (1: this exact description, 0: any of its identity). A buffer the pool
// keeps is taken over (the pointer becomes null); the description of a
// buffer left to the caller is overwritten with 0x5A. Returns the entry
// that serves the description (possibly a failed one carrying its error),
// or null when the description was refused.
KEL0PkParam* KEL0PkPoolIAdd(KEL0PkPool* pool, const KelPkFuncs* alg,
                            std::unique_ptr<KEL0PkParam>& entryBuf,
                            std::unique_ptr<KEL0PkParam>& searchBuf, u8 m, KelLayer* layer);

// Cheat table lookup (pool lock held): 0 no entry, 1 found (completion
// filled in, or equal with compare), 2 the completion differs.
u8 KEL0PkPoolICheckCheats(const KEL0PkPool* pool, const KelPkFuncs* alg, u8* desc, u8 compare);
// True when the description has completion bytes and they are all zero.
bool KEL0PkPoolIsInputOnly(const KelPkFuncs* alg, const u8* desc);

// Pool lock held: slot, assignment and priorities of one entry (and of the
// holders it displaces), of every usable entry of a pool algorithm, and the
// application of five priorities (fast, check, search, search exact, keys).
void KEL0PkPoolIPriorityDecide(KEL0PkPool* pool, const KelPkFuncs* alg, KEL0PkParam* entry,
                               u8 rotate, KelLayer* layer);
void KEL0PkPoolIPriorityDecideAll(KEL0PkPool* pool, KelLayer* layer);
void KEL0PkPoolIPrioritySet(KEL0PkPool* pool, const KelPkFuncs* alg, KEL0PkParam* entry, u8 pFast,
                            u8 pCheck, u8 pIndep, u8 pIndepExact, u8 pKeys, KelLayer* layer);
// Pool lock held: the entry gives up its slot, its assignment (another entry
// is decided into it) and its ready keys, which are marked rejected.
void KEL0PkPoolICancel(KEL0PkPool* pool, KEL0PkParam* entry, KelLayer* layer);
// Pool lock held: the assigned, usable entry of alg, or null.
KEL0PkParam* KEL0PkPoolIFindBest(KEL0PkPool* pool, const KelPkFuncs* alg);
// Pool lock held: the live parameter entry with exactly this description,
// or null; a description without completion names no entry.
KEL0PkParam* KEL0PkPoolIFindExact(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* desc);
// Pool lock held: wakes the cleaner (something may need keys or tidying).
void KEL0PkPoolISignalGate(KEL0PkPool* pool, KelLayer* layer);
// How many ready keys the entry keeps now (pool lock held).
u32 KEL0PkPoolIKeyCount(const KEL0PkPool* pool, const KEL0PkParam* entry);

// Waits (pool lock not held) at priority prio until the entry's group has
// passed its fast check or the entry failed; true when it is usable.
bool KEL0PkPoolIWaitUsable(KEL0PkPool* pool, KEL0PkParam* entry, u8 prio, KelLayer* layer);

// Reports of the entry tasks; they take the pool lock.
void KEL0PkInternalFastDone(const KelPkFuncs* alg, KEL0PkParam* entry, u8 ok, u8 level);
void KEL0PkInternalIndepDone(const KelPkFuncs* alg, KEL0PkParam* search);
// Functions of a parameter entry's indepTask: after the search, wait for the
// entry's own check; without a search, the entry is verified by its check.
void KEL0PkIndepGenForFastGen(KEL0Task* task);
void KEL0PkIndepGenWhenNoIndepGen(KEL0Task* task);

// Diffie-Hellman descriptor functions: the fast generation and, after it,
// the fast check of a parameter entry; the independent search of a search
// entry (in steps of the size's step count, resubmitted at its priority).
bool KEL0DH_FastParInit(const KelPkFuncs* alg, KEL0PkParam* entry);
bool KEL0DH_IndepParInit(const KelPkFuncs* alg, KEL0PkParam* entry);
