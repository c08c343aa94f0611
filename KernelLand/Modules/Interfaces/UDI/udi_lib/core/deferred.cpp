/*
 * Deferred calls: requests and indications that must not run on their
 * caller's stack are queued as records and run one at a time, in order, on
 * the "UDI Deferred" thread. The queue is a work queue (its own spinlock)
 * in zero-initialised storage, so calls queued before the thread runs wait.
 * Each record is freed by its unmarshal function after the call.
 */
#include <kovra.h>
#include <threads.h>
#include <mutex.h>
#include "../udi_int.h"

namespace
{

tWorkqueue gUDI_DeferredWorkQueue;
tThread *volatile gpUDI_DeferredThread;

struct tCallU8 {
	tUDI_DeferredCall DCall;
	udi_ubit8_t arg1;
};
struct tCallS {
	tUDI_DeferredCall DCall;
	udi_status_t status;
};

void UDI_int_Deferred_UnmashalCb(tUDI_DeferredCall *Call)
{
	UDI_int_ChannelReleaseFromCall(Call->cb);
	((void (*)(udi_cb_t *))Call->Handler)(Call->cb);
	free(Call);
}

void UDI_int_Deferred_UnmashalCbU8(tUDI_DeferredCall *Call)
{
	tCallU8 *c = (tCallU8 *)Call;
	UDI_int_ChannelReleaseFromCall(Call->cb);
	((void (*)(udi_cb_t *, udi_ubit8_t))Call->Handler)(Call->cb, c->arg1);
	free(Call);
}

void UDI_int_Deferred_UnmashalCbS(tUDI_DeferredCall *Call)
{
	tCallS *c = (tCallS *)Call;
	UDI_int_ChannelReleaseFromCall(Call->cb);
	((void (*)(udi_cb_t *, udi_status_t))Call->Handler)(Call->cb, c->status);
	free(Call);
}

} // namespace

extern "C" {

volatile Uint32 giUDI_DeferredRuns;

tUDI_DeferredCall *UDI_int_AllocDeferred(udi_cb_t *cb, udi_op_t *handler, tUDI_DeferredUnmarshal *unmarshal,
                                         size_t extra)
{
	tUDI_DeferredCall *c = (tUDI_DeferredCall *)calloc(1, sizeof(tUDI_DeferredCall) + extra);
	if (!c)
		return nullptr;
	c->cb = cb;
	c->Handler = handler;
	c->Unmarshal = unmarshal;
	return c;
}

void UDI_int_AddDeferred(tUDI_DeferredCall *call)
{
	Workqueue_AddWork(&gUDI_DeferredWorkQueue, call);
}

void UDI_int_MakeDeferredCb(udi_cb_t *cb, udi_op_t *handler)
{
	if (tUDI_DeferredCall *c = UDI_int_AllocDeferred(cb, handler, UDI_int_Deferred_UnmashalCb, 0))
		UDI_int_AddDeferred(c);
	else
		Log_Warning("UDI", "Deferred call dropped: out of memory");
}

void UDI_int_MakeDeferredCbU8(udi_cb_t *cb, udi_op_t *handler, udi_ubit8_t arg1)
{
	tCallU8 *c = (tCallU8 *)UDI_int_AllocDeferred(cb, handler, UDI_int_Deferred_UnmashalCbU8,
	                                              sizeof(tCallU8) - sizeof(tUDI_DeferredCall));
	if (!c) {
		Log_Warning("UDI", "Deferred call dropped: out of memory");
		return;
	}
	c->arg1 = arg1;
	UDI_int_AddDeferred(&c->DCall);
}

void UDI_int_MakeDeferredCbS(udi_cb_t *cb, udi_op_t *handler, udi_status_t status)
{
	tCallS *c = (tCallS *)UDI_int_AllocDeferred(cb, handler, UDI_int_Deferred_UnmashalCbS,
	                                            sizeof(tCallS) - sizeof(tUDI_DeferredCall));
	if (!c) {
		Log_Warning("UDI", "Deferred call dropped: out of memory");
		return;
	}
	c->status = status;
	UDI_int_AddDeferred(&c->DCall);
}

int UDI_int_OnDeferredThread(void)
{
	return gpUDI_DeferredThread && Proc_GetCurThread() == gpUDI_DeferredThread;
}

void UDI_int_DeferredThread(void *unused)
{
	(void)unused;
	Threads_SetName("UDI Deferred");
	gpUDI_DeferredThread = Proc_GetCurThread();
	Workqueue_Init(&gUDI_DeferredWorkQueue, "UDI Deferred", offsetof(tUDI_DeferredCall, Next));
	for (;;) {
		tUDI_DeferredCall *call = (tUDI_DeferredCall *)Workqueue_GetWork(&gUDI_DeferredWorkQueue);
		if (!call) {
			Log_Notice("UDI", "Deferred thread worken with no work");
			continue;
		}
		call->Unmarshal(call);
		giUDI_DeferredRuns = giUDI_DeferredRuns + 1;
	}
}

} // extern "C"
