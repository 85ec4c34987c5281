// Atomic operations on plain 32- and 64-bit words, for counters that an interrupt routine, a DPC and passive
// code change concurrently. Each call is a full barrier, as on the kernel.
#pragma once

#include "driver/platform/base/types.h"

#include <atomic>

inline LONG InterlockedIncrement(LONG volatile* target) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).fetch_add(1) + 1;
}

inline LONG InterlockedDecrement(LONG volatile* target) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).fetch_sub(1) - 1;
}

// Returns the value before the addition.
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).fetch_add(value);
}

// Returns the value before the exchange.
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).exchange(value);
}

// Stores `exchange` when the word equals `comparand`; returns the value found.
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    std::atomic_ref<LONG>(*const_cast<LONG*>(target)).compare_exchange_strong(comparand, exchange);
    return comparand;
}

inline LONG InterlockedOr(LONG volatile* target, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).fetch_or(value);
}

inline LONG InterlockedAnd(LONG volatile* target, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).fetch_and(value);
}

inline LONGLONG InterlockedIncrement64(LONGLONG volatile* target) {
    return std::atomic_ref<LONGLONG>(*const_cast<LONGLONG*>(target)).fetch_add(1) + 1;
}

inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* target, LONGLONG value) {
    return std::atomic_ref<LONGLONG>(*const_cast<LONGLONG*>(target)).fetch_add(value);
}

inline LONGLONG InterlockedExchange64(LONGLONG volatile* target, LONGLONG value) {
    return std::atomic_ref<LONGLONG>(*const_cast<LONGLONG*>(target)).exchange(value);
}

inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* target, LONGLONG exchange, LONGLONG comparand) {
    std::atomic_ref<LONGLONG>(*const_cast<LONGLONG*>(target)).compare_exchange_strong(comparand, exchange);
    return comparand;
}

inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return std::atomic_ref<PVOID>(*const_cast<PVOID*>(target)).exchange(value);
}

inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    std::atomic_ref<PVOID>(*const_cast<PVOID*>(target)).compare_exchange_strong(comparand, exchange);
    return comparand;
}
