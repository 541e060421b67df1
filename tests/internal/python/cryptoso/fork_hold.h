/* The host's side of fork_hold.c (linked into capi_fork ahead of the C
 * library; the comment there says how it holds a fork). */
#ifndef MORVEL_FORK_HOLD_H
#define MORVEL_FORK_HOLD_H

/* From a fork handler that runs just before libmorvel's, on the forking
 * thread: that thread's next lock is the gate, and once it holds it,
 * gate_closed runs (when not null). */
void fork_hold_arm(void (*gate_closed)(void));
/* From a fork handler that runs after libmorvel's. */
void fork_hold_disarm(void);
/* Threads other than the forking one now locking the gate (known from the
 * first fork on). */
int fork_hold_waiting(void);

#endif
