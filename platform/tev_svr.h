// Synchronisation service: its server status call, as the module sees it.
//
// tev_svr_get_status fills a caller-owned, zero-filled record; whatever it
// attaches to the record belongs to the service and is given back with
// tev_svr_put_status, which also accepts a record that is all zero.
//
// Thread-safety: both calls may run on many threads at once, each with its
// own record.
#ifndef VORN_PLATFORM_TEV_SVR_H_
#define VORN_PLATFORM_TEV_SVR_H_

#ifdef __cplusplus
extern "C" {
#endif

// Four word-sized fields. Callers read only the third and the fourth.
typedef struct TEV_SVR_STATUS {
  void* reserved1;
  void* reserved2;
  char* client_id;    // the reported client ID, or NULL
  char* client_name;  // the reported client's display name, or NULL
} TEV_SVR_STATUS;

// 0 on success, negative on failure.
int tev_svr_get_status(TEV_SVR_STATUS* status);
void tev_svr_put_status(TEV_SVR_STATUS* status);

#ifdef __cplusplus
}
#endif

#endif  // VORN_PLATFORM_TEV_SVR_H_
