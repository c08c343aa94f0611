/*
 * Counting semaphores with an optional upper bound.
 *
 * The protector guards Value and both wait lists. Takers (Waiting) sleep
 * while Value is 0; givers (Signaling) sleep while a bounded semaphore is
 * full. Whoever changes Value serves the other side at once: a giver hands
 * units to the oldest takers, a taker admits the oldest givers, storing
 * each one's grant in its RetStatus before waking it. So a woken thread
 * never re-tests: its RetStatus is what it got.
 *
 * Interrupt handlers signal (network cards, timers): there a full
 * semaphore clips the amount instead of sleeping, since an interrupt
 * handler cannot sleep. A THREAD_EVENT_TIMER posted to a taker ends its
 * wait with 0 units (Semaphore_ForceWake); givers are not woken by it.
 *
 * Lock order: a thread's IsLocked (forced wake), the protector,
 * glThreadListLock.
 */
#include <sync_int.h>
#include <desctab.h>
#include <timers.h>

namespace {

// What a giver may add now: all of Amount, or what fits below MaxValue.
int Room(const tSemaphore *Sem, int Amount) REQUIRES(Sem->Protector)
{
	if (Sem->MaxValue == 0)
		return Amount;
	const int room = Sem->MaxValue - Sem->Value;
	if (room <= 0)
		return 0;
	return Amount > room ? room : Amount;
}

// Hands units to waiting takers, oldest first; each gets what it asked for
// or, asking for all (0) or more than is left, everything left.
void ServeTakers(tSemaphore *Sem) REQUIRES(Sem->Protector)
{
	while (Sem->Value > 0 && Sem->Waiting) {
		tThread *taker = ksync::PopFirst(&Sem->Waiting, &Sem->LastWaiting);
		const int asked = taker->RetStatus;
		const int grant = (asked == 0 || asked >= Sem->Value) ? Sem->Value : asked;
		Sem->Value = Sem->Value - grant;
		taker->RetStatus = grant;
		if (taker->bInstrTrace)
			Log("%s(%i) given %i from %p", taker->ThreadName, taker->TID, grant, Sem);
		if (taker->Status == THREAD_STAT_ACTIVE)
			Warning("Thread %p (%i %s) is already awake", taker, taker->TID, taker->ThreadName);
		else
			Threads_AddActive(taker);
	}
}

// Lets blocked givers add their units while there is room, oldest first.
void AdmitGivers(tSemaphore *Sem) REQUIRES(Sem->Protector)
{
	while ((Sem->MaxValue == 0 || Sem->Value < Sem->MaxValue) && Sem->Signaling) {
		tThread *giver = ksync::PopFirst(&Sem->Signaling, &Sem->LastSignaling);
		const int wanted = giver->RetStatus;
		int grant = wanted;
		if (Sem->MaxValue != 0 && (wanted == 0 || Sem->Value + wanted >= Sem->MaxValue))
			grant = Sem->MaxValue - Sem->Value;
		Sem->Value = Sem->Value + grant;
		giver->RetStatus = grant;
		ksync::Wake(giver);
	}
}

int CheckAmount(tSemaphore *Sem, int Amount, const char *Format)
{
	if (Amount >= 0)
		return Amount;
	Log_Warning("Threads", Format, Amount, Sem, Sem->Name);
	return 0;
}

} // namespace

extern "C" {

void Semaphore_Init(tSemaphore *Sem, int Value, int MaxValue, const char *ModName, const char *Name)
{
	memset(Sem, 0, sizeof(*Sem));
	Sem->Value = Value;
	Sem->MaxValue = MaxValue;
	Sem->ModName = ModName;
	Sem->Name = Name;
}

int Semaphore_Wait(tSemaphore *Sem, int MaxToTake)
{
	MaxToTake = CheckAmount(Sem, MaxToTake, "Semaphore_Wait: User bug - MaxToTake(%i) < 0, Sem=%p(%s)");

	SHORTLOCK(&Sem->Protector);
	int taken;
	if (Sem->Value > 0) {
		taken = (MaxToTake != 0 && MaxToTake < Sem->Value) ? MaxToTake : Sem->Value;
		Sem->Value = Sem->Value - taken;
	}
	else {
		// The giver that serves us stores the grant; a forced wake, 0.
		taken = Threads_int_Sleep(THREAD_STAT_SEMAPHORESLEEP, Sem, MaxToTake, &Sem->Waiting,
					  &Sem->LastWaiting, &Sem->Protector);
		SHORTLOCK(&Sem->Protector);
	}
	AdmitGivers(Sem);
	SHORTREL(&Sem->Protector);
	return taken;
}

int Semaphore_TryWait(tSemaphore *Sem, int Count)
{
	if (Count <= 0)
		return Count == 0;
	ShortLockGuard guard(&Sem->Protector);
	if (Sem->Value < Count)
		return 0;
	Sem->Value = Sem->Value - Count;
	AdmitGivers(Sem);
	return 1;
}

int Semaphore_WaitTimed(tSemaphore *Sem, int MaxToTake, tTimer *Timer, int Ms)
{
	Time_ScheduleTimer(Timer, Ms);
	const int got = Semaphore_Wait(Sem, MaxToTake);
	// With interrupts off the timer cannot fire between the look and the removal.
	Uint32 flags;
	__asm__ __volatile__("pushf; pop %0; cli" : "=r"(flags));
	const bool fired = !(Timer->bActive & TIMER_STATE_ARMED);
	Time_RemoveTimer(Timer);
	if (flags & EFLAGS_IF)
		__asm__ __volatile__("sti");
	// Our own time-out must not end a later wait of the caller's.
	if (fired)
		Threads_ClearEvent(THREAD_EVENT_TIMER);
	return got;
}

int Semaphore_WaitAtLeastOne(tSemaphore *Sem, int MaxToTake)
{
	for (;;) {
		const int taken = Semaphore_Wait(Sem, MaxToTake);
		if (taken > 0)
			return taken;
	}
}

int Semaphore_Signal(tSemaphore *Sem, int AmmountToAdd)
{
	if (Arch_InIRQ())
		return Semaphore_SignalFromIRQ(Sem, AmmountToAdd);
	AmmountToAdd =
		CheckAmount(Sem, AmmountToAdd, "Semaphore_Signal: User bug - AmmountToAdd(%i) < 0, Sem=%p(%s)");

	SHORTLOCK(&Sem->Protector);
	int added;
	if (Sem->MaxValue != 0 && Sem->Value >= Sem->MaxValue) {
		// The taker that makes room adds our grant and stores it.
		added = Threads_int_Sleep(THREAD_STAT_SEMAPHORESLEEP, Sem, AmmountToAdd, &Sem->Signaling,
					  &Sem->LastSignaling, &Sem->Protector);
		SHORTLOCK(&Sem->Protector);
	}
	else {
		added = Room(Sem, AmmountToAdd);
		Sem->Value = Sem->Value + added;
	}
	ServeTakers(Sem);
	SHORTREL(&Sem->Protector);
	return added;
}

int Semaphore_SignalFromIRQ(tSemaphore *Sem, int AmmountToAdd)
{
	AmmountToAdd =
		CheckAmount(Sem, AmmountToAdd, "Semaphore_Signal: User bug - AmmountToAdd(%i) < 0, Sem=%p(%s)");
	ShortLockGuard guard(&Sem->Protector);
	const int added = Room(Sem, AmmountToAdd);
	Sem->Value = Sem->Value + added;
	ServeTakers(Sem);
	return added;
}

int Semaphore_GetValue(tSemaphore *Sem) { return Sem->Value; }

void Semaphore_ForceWake(tThread *Thread)
{
	if (!CPU_HAS_LOCK(&Thread->IsLocked)) {
		Log_Error("Semaphore", "Force wake should be called with the thread lock held");
		return;
	}
	if (Thread->Status != THREAD_STAT_SEMAPHORESLEEP) {
		Log_Error("Semaphore", "_ForceWake called on non-semaphore thread");
		return;
	}
	tSemaphore *sem = (tSemaphore *)Thread->WaitPointer;
	ShortLockGuard guard(&sem->Protector);
	// Only takers: a giver woken here would still be on the givers' list.
	if (!ksync::Remove(&sem->Waiting, &sem->LastWaiting, Thread))
		return;
	Thread->RetStatus = 0;
	Threads_AddActive(Thread);
}

} // extern "C"
