// Test hooks of the synchronisation service stand-in: call counters and
// fault injection for tev_svr_get_status. Inert unless a test arms them.
//
// Thread-safety: all functions are safe from any thread; counters are atomic.
#ifndef VORN_PLATFORM_TEV_SVR_DEBUG_H_
#define VORN_PLATFORM_TEV_SVR_DEBUG_H_

#ifdef __cplusplus
extern "C" {
#endif

// Makes the nth tev_svr_get_status call from now (1 = the next) fail with a
// negative result; nth <= 0 disarms.
void TevSvrFaultArm(long nth);
// Disarms the fault and zeroes the counters below.
void TevSvrDebugReset(void);
long TevSvrDebugGetCalls(void);
long TevSvrDebugPutCalls(void);
// Strings attached to records by get and not yet given back by put.
long TevSvrDebugLive(void);
// Whether the record given to the last tev_svr_put_status was all zero, and
// how many core-library hashes and lists were alive at that moment (-1
// before any put): lets a test see that the put came last and what it got.
int TevSvrDebugLastPutWasZero(void);
long TevSvrDebugVlibcLiveAtLastPut(void);

#ifdef __cplusplus
}
#endif

#endif  // VORN_PLATFORM_TEV_SVR_DEBUG_H_
